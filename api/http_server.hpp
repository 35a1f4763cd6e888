// The HTTP/1.1 layer's listener: binds, accepts connections and deals them out to the event
// loops, where one coroutine serves each connection (http_connection.hpp). There are no time
// limits and no limit on connections.
#pragma once

#include <string>

#include "http_message.hpp"

namespace kestrelane {

// Serves HTTP on a TCP listener bound to `host`:`port` with `handler` as the only handler,
// using `threads` event loops. Returns only when the listener cannot be set up or fails for
// good, giving the failure's text ("listen tcp 127.0.0.1:8788: bind: address already in use").
// The event loops, once they have served, are stopped but never destroyed: work that requests
// handed to other threads may still be running, and ends by handing its result to its loop. The
// caller is to end the process without running static destructors, which such work may read.
std::string serveHttp(const std::string& host, unsigned short port, Handler handler,
                      unsigned threads);

}  // namespace kestrelane
