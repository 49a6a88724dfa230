// The pieces of qv_net that read what a peer sends before TLS starts,
// exposed so that they can be driven on a plain descriptor (tests, fuzz
// targets). The rest of the client reaches them only through qv_net.h.
#pragma once

// Reads the proxy's reply to CONNECT from fd, a byte at a time up to its
// blank line so that nothing of the stream behind it is taken, then skips
// the reply's Content-Length body. 0 when the status was 200; -1 otherwise
// or when the stream failed or ended first (logged).
[[nodiscard]] int qv_net_proxy_reply(int fd);
