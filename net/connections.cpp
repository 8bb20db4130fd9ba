#include "net/connections.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/threads.h"
#include "net/net_state.h"

namespace mirvo::net_detail {

namespace {

// The longest one poll of a transfer waits: libcurl's own timers (connect,
// receive and whole-transfer timeouts) end it sooner when they are due.
constexpr int kPollMaxMs = 60000;
// Idle holders kept: one per origin in use (login, API, push, upload hosts)
// and a few for the threads that talk to one origin at the same time.
constexpr std::size_t kMaxIdleHolders = 8;
constexpr long kConnectionsPerHolder = 4;
// Idle easy handles kept: one for each thread that makes requests at once.
constexpr std::size_t kMaxIdleHandles = 8;

struct Holder {
  std::string origin;
  CURLM* multi;
};

class Connections {
 public:
  Connections() {
    // Module state is made on first use; libcurl must be set up before.
    net_state();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Connections() {
    // The handles and the holders' connections go before the TLS sessions
    // they came from.
    for (KeptHandle& k : idle_handles_) curl_easy_cleanup(k.h);
    for (Holder& h : idle_) curl_multi_cleanup(h.multi);
    if (share_) curl_share_cleanup(share_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  CURLSH* share() const { return share_; }

  CURLM* take(std::string_view origin) {
    {
      std::lock_guard g(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin != origin) continue;
        CURLM* m = it->multi;
        idle_.erase(std::next(it).base());
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kConnectionsPerHolder);
    return m;
  }

  void give_back(std::string_view origin, CURLM* m) {
    CURLM* surplus = nullptr;
    {
      std::lock_guard g(mu_);
      idle_.push_back({std::string(origin), m});
      if (idle_.size() > kMaxIdleHolders) {
        surplus = idle_.front().multi;
        idle_.erase(idle_.begin());
      }
    }
    if (surplus) curl_multi_cleanup(surplus);
  }

  KeptHandle take_handle() {
    {
      std::lock_guard g(mu_);
      if (!idle_handles_.empty()) {
        KeptHandle k = std::move(idle_handles_.back());
        idle_handles_.pop_back();
        return k;
      }
    }
    // The cookie engine goes on once, here: each CURLOPT_COOKIEFILE adds a name
    // to the handle's list of files, which a reset keeps, so setting it on
    // every reuse grew that list by one each request.
    CURL* h = curl_easy_init();
    if (h) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    return {h, 0, {}};
  }

  void close_idle() {
    std::vector<Holder> idle;
    {
      std::lock_guard g(mu_);
      idle.swap(idle_);
    }
    for (Holder& h : idle) curl_multi_cleanup(h.multi);
  }

  void give_back_handle(KeptHandle k) {
    curl_easy_reset(k.h);
    CURL* surplus = nullptr;
    {
      std::lock_guard g(mu_);
      idle_handles_.push_back(std::move(k));
      if (idle_handles_.size() > kMaxIdleHandles) {
        surplus = idle_handles_.front().h;
        idle_handles_.erase(idle_handles_.begin());
      }
    }
    if (surplus) curl_easy_cleanup(surplus);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Connections*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Connections*>(self)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<Holder> idle_;  // most recently used last
  std::vector<KeptHandle> idle_handles_;
};

Connections& connections() { return app().module<Connections>(); }

// Drives the transfer on `m`; false when a stop cut it short. *code gets the
// transfer's result (a failure when it did not finish).
bool drive(CURLM* m, CURL* h, bool stop_aware, CURLcode& code) {
  curl_multi_add_handle(m, h);
  bool whole = true;
  code = CURLE_ABORTED_BY_CALLBACK;
  // A stop-aware transfer's poll also wakes on the stop's descriptor.
  curl_waitfd stop{app().stopping.fd(), CURL_WAIT_POLLIN, 0};
  const unsigned extra = stop_aware && stop.fd >= 0 ? 1 : 0;
  for (int running = 1; running;) {
    if (curl_multi_perform(m, &running) != CURLM_OK || !running) break;
    if (stop_aware && stop_requested()) {
      whole = false;
      break;
    }
    if (curl_multi_poll(m, &stop, extra, kPollMaxMs, nullptr) != CURLM_OK) break;
  }
  // Read before the removal, which drops the transfer's messages.
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  curl_multi_remove_handle(m, h);
  return whole;
}

}  // namespace

KeptHandle take_handle() { return connections().take_handle(); }

void give_back_handle(KeptHandle k) { connections().give_back_handle(std::move(k)); }

void close_idle_connections() { connections().close_idle(); }

std::string_view origin_of(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  return url.substr(0, url.find_first_of("/?#", from));
}

bool perform(CURL* h, std::string_view url, Reuse reuse, bool stop_aware, CURLcode* code) {
  CURLcode result = CURLE_OK;
  bool whole = true;
  if (reuse == Reuse::kFresh) {
    // A holder of its own, with nothing in it and gone afterwards.
    CURLM* m = curl_multi_init();
    if (!m) {
      result = curl_easy_perform(h);
    } else {
      whole = drive(m, h, stop_aware, result);
      curl_multi_cleanup(m);
    }
  } else {
    Connections& c = connections();
    if (c.share()) curl_easy_setopt(h, CURLOPT_SHARE, c.share());
    const std::string_view origin = origin_of(url);
    CURLM* m = c.take(origin);
    if (!m) {
      result = curl_easy_perform(h);
    } else {
      whole = drive(m, h, stop_aware, result);
      c.give_back(origin, m);
    }
  }
  if (code) *code = result;
  return whole;
}

}  // namespace mirvo::net_detail
