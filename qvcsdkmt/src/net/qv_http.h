// A minimal HTTP/1.1 client over a qv_connection.
//
// One exchange: qv_http_post (or qv_http_get) formats the request into the
// connection's buffer and writes it; qv_http_read then reads the response
// (or qv_http_read_header, after which the caller reads the body itself with
// qv_net_readn / qv_net_readline). Between the two calls buf and buf_len still
// hold the request text: qv_http_read re-sends it once when a kept-alive
// connection turns out to have been closed by the server.
//
// A response header is at most 8191 bytes and only three things are taken
// from it: the status, Content-Length and Connection. A body must announce
// its length, 1 to 32767 bytes, and ends up NUL-terminated in buf.
//
// Each call works on a connection owned by the calling thread. The only
// shared state is the HTTP error counter of the connection's Net (atomic;
// read-and-reset by Net::get_stats from any thread).
#pragma once

#include <cstddef>
#include <string_view>

struct qv_connection;

struct qv_http_header {
  int result_code;     // status code; unchanged without a usable status line
  int content_length;  // Content-Length value; unchanged when absent
  int keep_alive;      // with a Connection header: 0 if it starts with "close" (any case), else 1
};

inline constexpr size_t HEADER_BUF_SIZE = 8192;

// POSTs body (NUL-terminated, len = the length announced, normally its string
// length) to "/service" on the configured server, asking for keep-alive or
// close. The qv_net_write result: bytes written, or -1. -1 without sending for
// a null argument, len 0, or a request longer than the buffer (logged).
[[nodiscard]] int qv_http_post(qv_connection* conn, const char* service, const char* body, size_t len, int keep_alive);

// GETs "/path" from host. The qv_net_write result; -1 without sending for a
// null argument or a request longer than the buffer (logged).
[[nodiscard]] int qv_http_get(qv_connection* conn, const char* host, const char* path, int keep_alive);

// Reads the response header and fills the fields of hdr it finds (the others
// stay). The number of header lines read (>= 1, the ending blank line
// included); 0 when the stream ended before any line, -1 on a read error
// (hdr untouched in both cases). A null hdr: -1, nothing read.
[[nodiscard]] int qv_http_read_header(qv_connection* conn, qv_http_header* hdr);

// Reads one response into conn->buf (NUL-terminated; buf_len = its length).
// hdr is cleared first. Returns the body length for status 200, else -1:
// every failure is logged and counted; the connection is closed unless the
// response asked for keep-alive and only its status was wrong (then the body
// stays in buf). Closes the connection after a response without keep-alive.
[[nodiscard]] int qv_http_read(qv_connection* conn, qv_http_header* hdr);

// The failures above are counted in the record's Net (Net::get_stats).

// ---- module-internal -------------------------------------------------------
// Exposed for the tests.

// Parses a header block (up to the first NUL of the received text) into hdr,
// setting only the fields found. Total over any input.
void qv_http_parse_header(std::string_view block, qv_http_header* hdr);
