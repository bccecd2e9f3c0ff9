// The last header of the core precompiled header (and forced into every unit of a target that
// sees no gRPC when precompiled headers are off): from here on the names of gRPC and protobuf are
// an error, so a unit that includes one of their headers, directly or through ours, fails to
// compile. Transports link zolvex::transport and use the other precompiled header.
#pragma once
#pragma GCC poison grpc protobuf
