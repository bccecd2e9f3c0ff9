// Carrier of the shared precompiled header; every module target reuses it.
