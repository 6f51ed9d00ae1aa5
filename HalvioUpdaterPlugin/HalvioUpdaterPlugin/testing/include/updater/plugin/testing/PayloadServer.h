// A payload server on 127.0.0.1 whose answers a test sets per path, for the preview payload fetches.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace updater::plugin::test {

// A payload server whose answers the test sets per path.
class PayloadServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  PayloadServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        // A path without a set answer gets a default one here: status 200, empty body, no delay.
        // The copy lets the lock go before the delay, so answer() and accept() are not held up by
        // a slow response.
        answer = answers_[request.path];
        accept_ = request.get_header_value("Accept");
        userAgent_ = request.get_header_value("User-Agent");
      }
      if (answer.delay.count()) {
        std::unique_lock lock(mutex_);
        // Ends early only when the server is stopping; the answer is still sent then.
        released_.wait_for(lock, answer.delay, [&] { return stopping_; });
      }
      response.status = answer.status;
      response.set_content(answer.body, "application/json");
    });
    // The system picks a free port, known before the thread starts, so url() works once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PayloadServer() {
    {
      // Set under the lock so that a handler about to wait cannot miss it. Delayed handlers must
      // be woken before the join, or destruction would last as long as their delays.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string accept() {
    std::lock_guard lock(mutex_);
    // From the latest request on whichever path; empty before the first.
    return accept_;
  }
  std::string userAgent() {
    std::lock_guard lock(mutex_);
    return userAgent_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::string accept_, userAgent_;
};

}  // namespace updater::plugin::test
