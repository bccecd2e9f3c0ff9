/*
 * Cancels the root first, so that waiting handlers wake before the server stops wait for them.
 */
#include "host/shutdown.h"

#include "grpc/server.h"
#include "http/server.h"

namespace zolvex::host {

void StopServing(const Serving& serving) {
  serving.root.Cancel();
  if (serving.http != nullptr) serving.http->Stop(serving.http_grace);
  if (serving.grpc != nullptr) serving.grpc->Stop();
}

}  // namespace zolvex::host
