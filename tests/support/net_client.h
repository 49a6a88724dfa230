// Client side of the transport tests: parameters that point the client at a
// loopback service, and a connection record that is closed when it goes.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "net/qv_net.h"
#include "qvcsdk.h"

inline qv_init_params loopback_params(int port, const std::string& ca_file, const char* server = "127.0.0.1",
                                      uint32_t timeout = 5) {
  qv_init_params p{};
  std::strncpy(p.server, server, sizeof p.server - 1);
  std::strncpy(p.cert, ca_file.c_str(), sizeof p.cert - 1);
  p.server_port = static_cast<uint16_t>(port);
  p.timeout = timeout;
  return p;
}

// A zero-filled, not connected record on the heap (it holds a 32 KB buffer),
// bound to net.
struct ConnectionClose {
  void operator()(qv_connection* conn) const {
    qv_net_close(conn);
    delete conn;
  }
};
using Connection = std::unique_ptr<qv_connection, ConnectionClose>;

inline Connection new_connection(Net* net = nullptr) {
  Connection conn(new qv_connection);
  qv_net_reset(conn.get(), net);
  return conn;
}
