// Work on this process's own sockets bound to 127.0.0.1:<port>, found through /proc/self/fd, for
// what the HTTP library does not offer.
#pragma once

namespace updateserver {

// Raises the accept queue of the listening socket. The server library listens with a backlog of 5,
// so a client opening a dozen connections at once (a manifest download, curl --parallel) has some
// of its handshakes dropped and retried a second later.
void raiseListenBacklog(int port);

// Shuts down the accepted connections. The server library only notices an idle keep-alive
// connection after its keep-alive time, and its stop waits for that; a shut-down socket ends the
// wait at once.
void shutDownConnections(int port);

}  // namespace updateserver
