#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/qv_log.h"
#include "base/qv_raii.h"
#include "base/qv_string.h"
#include "engine/qv_client.h"
#include "engine/qv_thread.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "qvcsdk.h"
#include "url/qv_url.h"

namespace {

// Where the entry points find the running client. The C interface passes no
// handle, so this is the one process-wide object of the library; everything
// else belongs to the Client it holds.
//
// A lookup may race a shutdown (the caller's query thread against its reload),
// so a Client is freed only when no entry point uses it any more: each use
// pins the slot for as long as it holds the pointer, and take() waits for
// the pins of the uses that saw the old client. Pins are short: no callback
// and no network call runs under one.
class ClientSlot {
 public:
  class Pin {
   public:
    explicit Pin(ClientSlot& slot) : slot_(slot) {
      slot_.pins_.fetch_add(1);  // before the load: take() sees it or we see null
      client_ = slot_.client_.load();
    }
    ~Pin() { slot_.pins_.fetch_sub(1, std::memory_order_release); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    Client* get() const { return client_; }

   private:
    ClientSlot& slot_;
    Client* client_;
  };

  Pin pin() { return Pin(*this); }
  // qv_initialize / qv_shutdown run on one thread, so only that thread calls
  // these two.
  bool empty() const { return client_.load() == nullptr; }
  void put(QvObjectPtr<Client> client) { client_.store(client.release()); }
  QvObjectPtr<Client> take() {
    QvObjectPtr<Client> client(client_.exchange(nullptr));
    while (pins_.load() != 0) std::this_thread::yield();
    return client;
  }

 private:
  std::atomic<Client*> client_{nullptr};
  std::atomic<int> pins_{0};
};

ClientSlot Current;

// What the synchronous entry points work with: the running client's
// configuration and a share of its cache, network, protocol and statistics parts,
// or the defaults and no parts when none runs (the local sources still answer
// then; a cloud call fails).
struct Running {
  ClientConfig config;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<Net> net;
  std::shared_ptr<Proto> proto;
  std::shared_ptr<Stats> stats;
};
Running current() {
  const ClientSlot::Pin pin = Current.pin();
  if (pin.get() == nullptr) return {};
  return {pin.get()->config(), pin.get()->cache(), pin.get()->net(), pin.get()->proto(), pin.get()->stats()};
}

}  // namespace

std::shared_ptr<Cache> qv_running_cache() { return current().cache; }

namespace {

constexpr size_t kSchemeSkipMax = 6;
constexpr size_t kHostMin = 4;
constexpr size_t kHostMax = 255;

bool host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The cheap gate in front of normalization: the host part of url must be 4 to
// 255 characters of letters, digits, "-", "." and "_".
bool valid_host(const char* url) {
  const char* host = url;
  if (const char* scheme = std::strstr(url, "://"); scheme != nullptr && size_t(scheme - url) <= kSchemeSkipMax) {
    host = scheme + 3;
  }
  const char* slash = std::strchr(host, '/');
  const char* colon = std::strchr(host, ':');
  const char* end;
  if (slash != nullptr && colon != nullptr && colon < slash) {
    end = colon;
  } else if (slash != nullptr) {
    end = slash;
  } else {
    const char* query = std::strchr(host, '?');
    end = query != nullptr ? query : host + std::strlen(host);
  }
  const size_t len = static_cast<size_t>(end - host);
  if (len < kHostMin || len > kHostMax) return false;
  for (const char* p = host; p < end; ++p) {
    if (!host_char(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

int init_request(qv_url_request* req, const char* url, int serial) {
  if (req == nullptr || url == nullptr) return -1;
  std::memset(req, 0, sizeof *req);
  if (!valid_host(url) || qv_extract_url(req->lcp, url, sizeof req->lcp) != 0) {
    std::memset(req, 0, sizeof *req);
    qv_log(LOG_WARNING, "Invalid URL: %s", url);
    return -1;
  }
  req->serial = static_cast<uint32_t>(serial);
  qv_cpystrn(req->url, url, sizeof req->url);
  return 0;
}

enum class Cloud { none, rep, dss };

// A synchronous lookup: the local sources (asked with the given keys, or not
// at all), then one cloud call over a connection of its own, closed
// afterwards.
int direct_lookup(qv_url_request* req, const char* url, int serial, const Running& running,
                  std::optional<LocalKeys> local, Cloud cloud) {
  if (req == nullptr || url == nullptr) return -1;
  if (init_request(req, url, serial) != 0) return -1;
  if (local && qv_local_lookup(running.cache.get(), req, *local) != 0) return 1;
  if (cloud == Cloud::none) return req->status;
  // The connection record is large (its I/O buffer), so it lives on the heap
  // rather than on a caller's possibly small thread stack.
  const QvObjectPtr<qv_connection> conn = qv_make_object<qv_connection>();
  if (!conn) return -1;
  conn->net = running.net.get();
  conn->proto = running.proto.get();
  ClientAnswers answers(running.config.lookup_mode, running.cache.get(), running.stats.get());
  if (cloud == Cloud::dss) {
    (void)qv_proto_getdss(conn.get(), req, &answers);
  } else {
    (void)qv_proto_getinfo(conn.get(), req, &answers);
  }
  return req->status;
}

}  // namespace

int qv_initialize(const qv_init_params* params) {
  if (params == nullptr || !Current.empty()) return -1;
  QvObjectPtr<Client> client = Client::start(*params);
  if (!client) return -1;
  Current.put(std::move(client));
  return 0;
}

void qv_shutdown() { Current.take().reset(); }

int qv_init_request(qv_url_request* req, const char* url, int serial) { return init_request(req, url, serial); }

int qv_queue_empty() {
  // Not running: nothing can be queued.
  const ClientSlot::Pin pin = Current.pin();
  return pin.get() == nullptr || pin.get()->queue_empty() ? 1 : 0;
}

int qv_lookup(qv_url_request* req, const char* url, int serial, qv_callback callback) {
  if (req == nullptr || url == nullptr || callback == nullptr) return -1;
  if (init_request(req, url, serial) != 0) return -1;
  req->callback = callback;
  Client::Submitted submitted = Client::Submitted::refused;
  {
    const ClientSlot::Pin pin = Current.pin();
    // Not running: the request is refused as a closed queue refuses it.
    if (pin.get() != nullptr) submitted = pin.get()->submit(req);
  }
  if (submitted == Client::Submitted::refused) return -1;
  // A local answer completes here, on the caller's thread, outside the pin.
  if (submitted == Client::Submitted::answered) callback(req, 0);
  return 0;
}

int qv_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const Running running = current();
  const ClientConfig& config = running.config;
  return direct_lookup(req, url, serial, running, config.local_keys(), config.domain_mode() ? Cloud::dss : Cloud::rep);
}

int qv_rep_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const Running running = current();
  const auto local = running.config.lookup_mode == QV_MODE_REP ? std::optional(LocalKeys::candidates) : std::nullopt;
  return direct_lookup(req, url, serial, running, local, Cloud::rep);
}

int qv_dss_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const Running running = current();
  const auto local = running.config.domain_mode() ? std::optional(LocalKeys::host) : std::nullopt;
  return direct_lookup(req, url, serial, running, local, Cloud::dss);
}

int qv_cache_db_lookup(qv_url_request* req, const char* url) {
  if (req == nullptr || url == nullptr) return 0;
  const Running running = current();
  const int rc = direct_lookup(req, url, 0, running, running.config.local_keys(), Cloud::none);
  return rc == 1 ? 1 : 0;
}
