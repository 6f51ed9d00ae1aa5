// What the pages of a launched application report to the test: a server on 127.0.0.1 in the
// test's process that takes each POST /report body as JSON, in the order they come. It also serves
// `pages` (path → HTML), pages of its own origin. A page
// reports with fetch(..., {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)}), as
// reportingScript() has it.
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

// The script the pages of a test share: report(r) sends r to the server on `port`, and
// outcome(promise) reads a call's outcome as {ok, value} or {ok: false, code, message}.
inline std::string reportingScript(int port) {
  return R"(
var P = Halvio.Plugins;
function report(r) {
  return fetch('http://127.0.0.1:)" + std::to_string(port) + R"(/report',
               {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)}).catch(function () {});
}
function outcome(promise) {
  return promise.then(function (v) { return {ok: true, value: v === undefined ? null : v}; },
                      function (e) { return {ok: false, code: e.code || null, message: e.message}; });
}
)";
}

// A text as a script literal.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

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
