// The configuration API's HTTP server: the library's server with the loop that serves one
// connection replaced, so that every complete request gets its reply.
//
// The library (as packaged here) refuses to write to a socket whose peer has shut down its
// sending side: it peeks for data before each write and takes the end of the input for a dead
// connection, so a client that sends a whole request and then half-closes (HTTP/1.0 scripts,
// `nc -N`) gets nothing back, although its request was carried out. It also reads each request
// through a fresh buffer, so the bytes of a pipelined request that were read ahead with the one
// before are lost. Neither can be configured. This class keeps the library's parsing, routing
// and replies and serves each connection through a stream of its own that keeps what it read
// ahead and writes for as long as the peer still reads.
#ifndef PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_
#define PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_

#include <httplib.h>

class HttpConnectionServer : public httplib::Server {
 private:
  // Requests are read and answered one after the other, in the order they came; after a
  // request whose body was left unread (refused before it was read, or one the routes do not
  // read), the connection is closed, since that body cannot be told from a next request.
  bool process_and_close_socket(socket_t sock) override;
};

#endif  // PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_
