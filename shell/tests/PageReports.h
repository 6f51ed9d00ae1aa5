// What the pages of a launched application report to the test: a server on 127.0.0.1 in the
// test's process that takes each POST /report body as JSON, in the order they come. It also serves
// `pages` (path → HTML), pages of its own origin. A page
// reports with fetch(..., {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)}).
//
// Thread-safety: the server's threads add reports; any thread may wait for them.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shelltest {

class Reports {
 public:
  explicit Reports(const std::map<std::string, std::string>& pages = {}) {
    for (const auto& [path, html] : pages)
      server_.Get(path, [html](const httplib::Request&, httplib::Response& response) { response.set_content(html, "text/html"); });
    server_.Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      reports_.push_back(nlohmann::json::parse(request.body, nullptr, false));
      changed_.notify_all();
      response.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Reports() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // The report numbered `index` (from 0), once it has come.
  std::optional<nlohmann::json> wait(std::size_t index, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return reports_.size() > index; })) return std::nullopt;
    return reports_[index];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace shelltest
