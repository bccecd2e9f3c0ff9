// Carrier of a shared precompiled header; the module targets reuse it.
