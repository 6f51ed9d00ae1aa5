// The bridge beside the web view's own cost, in one window, one process:
//   bridge_speed_bench RESOURCES_TEMPLATE WORK RUNS COUNT BURST MEGABYTES
// Each of RUNS rounds measures, in this order:
//   - the floor: COUNT sequential round trips of a bare script message answered through its reply
//     (no plugin machinery), then BURST of them at once;
//   - COUNT sequential and BURST concurrent calls of an empty plugin method and of the update
//     plugin's `current`;
//   - a chunked read of a MEGABYTES file: the floor reads the same 1 MiB chunks on a thread of its
//     own, Base64-encodes them and evaluates each into the page (at most four in flight), and the
//     page counts the bytes exactly as it does for the "Filesystem" plugin's `readFileInChunks`,
//     which is timed next; then `cat FILE > /dev/null`.
// Every time is taken in the page (performance.now) from the first call to the last answer, except
// cat's. The shell's resident memory is read before the empty-method burst and again once it has
// settled. Prints one table (min / median / max over the rounds, ratios taken round by round) and
// a SUMMARY line. bench/bridge-speed.sh runs it under Xvfb.
#include "PageBenchSupport.h"
#include "PairedRuns.h"

#include <runtime/Plugin.h>
#include <runtime/PluginRegistry.h>
#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/Base64.h>
#include <platform/Container.h>
#include <platform/Dispatch.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Spread;
using benchsupport::ratios;
using benchsupport::residentKb;
using benchsupport::spreadOf;

namespace {

// The chunk size the page asks for; the plugin reads raw bytes in multiples of three of it.
constexpr std::size_t kPageChunk = 1 << 20;
constexpr std::size_t kReadChunk = kPageChunk - kPageChunk % 3 + 3;
constexpr int kFloorChunksInFlight = 4;

// What the floor's reply carries: an answer of the size and shape of the empty method's.
constexpr const char* kFloorAnswer =
    R"({"callbackId":"b.1","pluginId":"BenchEmpty","methodName":"noop","success":true,"data":{"ok":true},"keepAlive":false})";

// Milliseconds of CPU time: this process's (every thread, also those that have ended) and the
// web view's web process's (its threads that run now, from the scheduler's accounting).
double shellCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double webProcessCpuMs() {
  const std::string self = std::to_string(getpid());
  double total = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream statFile(it->path() / "stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || stat.compare(open + 1, 15, "WebKitWebProces") != 0) continue;
    std::error_code taskError;
    for (fs::directory_iterator task(it->path() / "task", taskError), last; !taskError && task != last;
         task.increment(taskError)) {
      std::ifstream schedstat(task->path() / "schedstat");
      double ns = 0;
      if (schedstat >> ns) total += ns / 1e6;
    }
  }
  return total;
}

void waitOn(const std::function<bool()>& condition) {
  while (!condition()) g_main_context_iteration(nullptr, TRUE);
}

// The page's side of the floor's chunked read: the same byte count as the plugin's callback.
constexpr const char* kCountChunk =
    "var d = r.data, pad = d.endsWith('==') ? 2 : d.endsWith('=') ? 1 : 0; bytes += d.length / 4 * 3 - pad;";

// Reads the file in kReadChunk pieces on a thread of its own and hands each, Base64-encoded, to
// main, which evaluates it into the page; at most kFloorChunksInFlight wait for the page.
class ChunkFloor {
 public:
  ChunkFloor(WebKitWebView* view, fs::path file) : view_(view), file_(std::move(file)) {}
  // Main thread only: waits for the reader and for the page's last completion.
  ~ChunkFloor() {
    if (reader_.joinable()) reader_.join();
    waitOn([&] {
      std::lock_guard lock(mutex_);
      return inFlight_ == 0;
    });
  }

  void start() {
    reader_ = std::thread([this] {
      int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<std::uint8_t> buffer(kReadChunk);
      for (;;) {
        ssize_t got = fd < 0 ? 0 : ::read(fd, buffer.data(), buffer.size());
        std::string text = got > 0 ? platform::base64::encode(std::span(buffer.data(), static_cast<std::size_t>(got))) : "";
        {
          std::unique_lock lock(mutex_);
          room_.wait(lock, [&] { return inFlight_ < kFloorChunksInFlight; });
          ++inFlight_;
        }
        bool last = text.empty();
        auto* script = new std::string("window.__floorChunk({data: \"" + text + "\"});");
        g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
          auto* self = static_cast<std::pair<ChunkFloor*, std::string*>*>(data);
          self->first->send(self->second);
          delete self;
          return G_SOURCE_REMOVE;
        }, new std::pair<ChunkFloor*, std::string*>(this, script));
        if (last) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }

 private:
  void send(std::string* script) {
    webkit_web_view_evaluate_javascript(
        view_, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<ChunkFloor*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          std::lock_guard lock(self->mutex_);
          --self->inFlight_;
          self->room_.notify_one();
        },
        this);
    delete script;
  }

  WebKitWebView* view_;
  fs::path file_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable room_;
  int inFlight_ = 0;
};

struct Bench {
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
  std::optional<double> done;  // milliseconds the page reported
  std::string failure;
  std::unique_ptr<ChunkFloor> chunkFloor;
  fs::path bigFile;

  WebKitWebView* view() const { return controller->webKitView(); }

  void evaluate(const std::string& script) {
    bool finished = false;
    webkit_web_view_evaluate_javascript(
        view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            std::fprintf(stderr, "script failed: %s\n", error->message);
            g_error_free(error);
          }
          if (value) g_object_unref(value);
          *static_cast<bool*>(data) = true;
        },
        &finished);
    waitOn([&] { return finished; });
  }

  // Runs the page script, which ends by posting {kind: "done", ms} (or {kind: "failed"}) to the
  // bench's own handler; returns the milliseconds.
  // CPU milliseconds the last timed script took, of the shell and of the web process.
  double shellCpu = 0, webCpu = 0;

  double timed(const std::string& script) {
    const double shellStart = shellCpuMs(), webStart = webProcessCpuMs();
    done.reset();
    evaluate("(function () { var bench = window.webkit.messageHandlers.halvioBench;"
             " function finish(t0) { bench.postMessage({kind: 'done', ms: performance.now() - t0}); }"
             " function fail(e) { bench.postMessage({kind: 'failed', why: String(e && e.message || e)}); }"
             " try {" + script + "} catch (e) { fail(e); } })(); 0");
    waitOn([&] { return done.has_value() || !failure.empty(); });
    if (!failure.empty()) {
      std::fprintf(stderr, "the page failed: %s\n", failure.c_str());
      std::exit(1);
    }
    shellCpu = shellCpuMs() - shellStart;
    webCpu = webProcessCpuMs() - webStart;
    return *done;
  }

  // STEP is an expression giving one call's promise.
  double sequential(const std::string& step, int count) {
    return timed("var left = " + std::to_string(count) + ", t0 = performance.now();"
                 " function next() { if (left-- === 0) return finish(t0); (" + step + ").then(next, fail); } next();");
  }
  double burst(const std::string& step, int count) {
    return timed("var t0 = performance.now(), all = [];"
                 " for (var i = 0; i < " + std::to_string(count) + "; i++) all.push(" + step + ");"
                 " Promise.all(all).then(function () { finish(t0); }, fail);");
  }
  double floorChunks() {
    return timed("var bytes = 0, t0 = performance.now();"
                 " window.__floorChunk = function (r) { if (r.data === '') { window.__floorBytes = bytes; return finish(t0); } " +
                 std::string(kCountChunk) + " };"
                 " bench.postMessage({kind: 'chunks'});");
  }
  double pluginChunks() {
    return timed("var bytes = 0, t0 = performance.now();"
                 " Halvio.Plugins.Filesystem.readFileInChunks({path: 'big.bin', directory: 'DOCUMENTS', chunkSize: " +
                 std::to_string(kPageChunk) + "}, function (r, e) { if (e) return fail(e);"
                 " if (r.data === '') { window.__pluginBytes = bytes; return finish(t0); } " + kCountChunk + " });");
  }

  // The floor: a reply at once, without a look at the message.
  static gboolean onFloor(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), kFloorAnswer);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  // The floor as JSON text in the reply, parsed by the page.
  static gboolean onFloorText(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kFloorAnswer);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  // The floor as an evaluated script: the reply carries nothing, the answer is evaluated.
  static gboolean onFloorEval(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Bench*>(data);
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    static const std::string script = std::string("window.__floorAnswer(") + kFloorAnswer + ");";
    webkit_web_view_evaluate_javascript(self->view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return TRUE;
  }

  // The bench's own messages: a page's report, or the start of the floor's chunked read.
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Bench*>(data);
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* kindValue = jsc_value_object_get_property(value, "kind");
    char* kindText = jsc_value_to_string(kindValue);
    std::string kind = kindText ? kindText : "";
    g_free(kindText);
    g_object_unref(kindValue);
    if (kind == "done") {
      JSCValue* ms = jsc_value_object_get_property(value, "ms");
      self->done = jsc_value_to_double(ms);
      g_object_unref(ms);
    } else if (kind == "failed") {
      JSCValue* why = jsc_value_object_get_property(value, "why");
      char* text = jsc_value_to_string(why);
      self->failure = text ? text : "failed";
      g_free(text);
      g_object_unref(why);
    } else if (kind == "chunks") {
      self->chunkFloor = std::make_unique<ChunkFloor>(self->view(), self->bigFile);
      self->chunkFloor->start();
    }
    JSCValue* answer = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
};

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double catSeconds(const fs::path& file) {
  auto start = std::chrono::steady_clock::now();
  std::string command = "cat '" + file.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void row(const char* name, const std::vector<double>& values, const char* unit) {
  Spread s = spreadOf(values);
  std::printf("| %-58s | %10.3f | %10.3f | %10.3f | %s\n", name, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s RESOURCES_TEMPLATE WORK RUNS COUNT BURST MEGABYTES\n", argv[0]);
    return 2;
  }
  const fs::path templateFolder = argv[1], work = argv[2];
  const int runs = std::atoi(argv[3]), count = std::atoi(argv[4]), burstCount = std::atoi(argv[5]);
  const std::size_t megabytes = std::strtoul(argv[6], nullptr, 10);

  // The demo application's identity and configuration, with a page of our own that makes no calls.
  const fs::path resources = work / "resources";
  fs::create_directories(resources);
  fs::copy_file(templateFolder / "Info.json", resources / "Info.json", fs::copy_options::overwrite_existing);
  fs::copy_file(templateFolder / "halvio.config.json", resources / "halvio.config.json",
                fs::copy_options::overwrite_existing);
  writeText(resources / "public" / "index.html", "<!doctype html><meta charset=\"utf-8\"><p>bench</p>");

  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  platform::Container::configure({resources, work / "container"});
  runtime::PluginRegistry::shared().add("BenchEmpty", [] { return std::make_shared<benchsupport::EmptyPlugin>(); });
  Bench bench;
  bench.bigFile = platform::Container::shared().documents() / "big.bin";
  fs::create_directories(bench.bigFile.parent_path());
  benchsupport::makeRandomFile(bench.bigFile, megabytes);

  bench.controller = runtime::webkit::WebKitBridgeViewController::create(resources);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(bench.view());
  g_signal_connect(content, "script-message-with-reply-received::halvioBench", G_CALLBACK(Bench::onMessage), &bench);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvioBench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::halvioFloor", G_CALLBACK(Bench::onFloor), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvioFloor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::halvioFloorText", G_CALLBACK(Bench::onFloorText), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvioFloorText", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::halvioFloorEval", G_CALLBACK(Bench::onFloorEval), &bench);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvioFloorEval", nullptr);
  bench.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bench.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(bench.window), bench.controller->view());
  gtk_widget_show_all(bench.window);
  bool loaded = false;
  g_signal_connect(bench.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }), &loaded);
  waitOn([&] { return loaded; });
  // Let the plugins' launch work settle, then warm both sides once.
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);

  const std::string floorStep =
      "window.webkit.messageHandlers.halvioFloor.postMessage({type: 'call', token: '0123456789abcdef0123456789abcdef', callbackId: 'b.1', pluginId: 'BenchEmpty', methodName: 'noop', options: {}})";
  const std::string floorMessage =
      "{type: 'call', token: '0123456789abcdef0123456789abcdef', callbackId: 'b.1', pluginId: 'BenchEmpty', methodName: 'noop', options: {}}";
  const std::string floorTextStep =
      "window.webkit.messageHandlers.halvioFloorText.postMessage(" + floorMessage + ").then(function (t) { return JSON.parse(t); })";
  const std::string floorEvalStep =
      "new Promise(function (resolve) { (window.__floorWaiting = window.__floorWaiting || []).push(resolve);"
      " window.__floorAnswer = window.__floorAnswer || function (a) { window.__floorWaiting.shift()(a); };"
      " window.webkit.messageHandlers.halvioFloorEval.postMessage(" + floorMessage + "); })";
  const std::string emptyStep = "Halvio.Plugins.BenchEmpty.noop({})";
  const std::string currentStep = "Halvio.Plugins.HalvioUpdater.current({})";
  bench.sequential(floorStep, 200);
  bench.sequential(floorTextStep, 200);
  bench.sequential(floorEvalStep, 200);
  bench.sequential(emptyStep, 200);
  bench.sequential(currentStep, 200);

  // Per figure and round: the page's milliseconds and the CPU milliseconds of both processes.
  std::map<std::string, std::vector<double>> ms, shellCpu, webCpu;
  auto take = [&](const std::string& name, double milliseconds) {
    ms[name].push_back(milliseconds);
    shellCpu[name].push_back(bench.shellCpu);
    webCpu[name].push_back(bench.webCpu);
  };
  // The floor of a round is its cheapest route.
  auto takeFloor = [&](const std::string& kind) {
    double least = std::min({ms["floor value " + kind].back(), ms["floor text " + kind].back(), ms["floor eval " + kind].back()});
    ms["floor " + kind].push_back(least);
  };
  std::vector<double> rssBefore, rssAfter;
  for (int round = 0; round < runs; ++round) {
    take("floor value seq", bench.sequential(floorStep, count));
    take("floor text seq", bench.sequential(floorTextStep, count));
    take("floor eval seq", bench.sequential(floorEvalStep, count));
    takeFloor("seq");
    take("empty seq", bench.sequential(emptyStep, count));
    take("current seq", bench.sequential(currentStep, count));
    take("floor value burst", bench.burst(floorStep, burstCount));
    take("floor text burst", bench.burst(floorTextStep, burstCount));
    take("floor eval burst", bench.burst(floorEvalStep, burstCount));
    takeFloor("burst");
    rssBefore.push_back(residentKb() / 1024.0);
    take("empty burst", bench.burst(emptyStep, burstCount));
    // Settled: every answer has been made and delivered, and the page has let its promises go.
    bench.evaluate("0");
    rssAfter.push_back(residentKb() / 1024.0);
    take("current burst", bench.burst(currentStep, burstCount));
    take("floor chunks", bench.floorChunks());
    bench.chunkFloor.reset();
    take("plugin chunks", bench.pluginChunks());
    ms["cat"].push_back(catSeconds(bench.bigFile) * 1000);
  }

  const double mb = static_cast<double>(megabytes) * 1024 * 1024 / 1e6;
  auto perCall = [&](const std::vector<double>& values, int n) {
    std::vector<double> out;
    for (double v : values) out.push_back(v / n);
    return out;
  };
  auto rate = [&](const std::vector<double>& values) {
    std::vector<double> out;
    for (double v : values) out.push_back(mb / (v / 1000));
    return out;
  };
  std::printf("%d rounds in one window; sequential calls: %d, bursts: %d concurrent calls, chunked read: %zu MiB in %zu-byte chunks\n",
              runs, count, burstCount, megabytes, kReadChunk);
  std::printf("floor routes: value = the reply carries the answer as an object, text = as JSON text the page parses,\n"
              "eval = a null reply and the answer evaluated into the page; the floor of a round is its cheapest\n");
  std::printf("| %-58s | %10s | %10s | %10s |\n", "figure", "min", "median", "max");
  struct Calls {
    const char* label;
    const char* key;
    int n;
  };
  const Calls calls[] = {
      {"floor value: sequential round trip", "floor value seq", count},
      {"floor text: sequential round trip", "floor text seq", count},
      {"floor eval: sequential round trip", "floor eval seq", count},
      {"floor: sequential round trip", "floor seq", count},
      {"empty method: sequential call", "empty seq", count},
      {"current: sequential call", "current seq", count},
      {"floor value: burst", "floor value burst", burstCount},
      {"floor text: burst", "floor text burst", burstCount},
      {"floor eval: burst", "floor eval burst", burstCount},
      {"floor: burst", "floor burst", burstCount},
      {"empty method: burst", "empty burst", burstCount},
      {"current: burst", "current burst", burstCount},
  };
  for (const auto& c : calls) row(c.label, perCall(ms[c.key], c.n), "ms per call");
  row("floor: chunks into the page", rate(ms["floor chunks"]), "MB/s");
  row("readFileInChunks", rate(ms["plugin chunks"]), "MB/s");
  row("cat file > /dev/null", rate(ms["cat"]), "MB/s");
  row("shell memory before the empty-method burst", rssBefore, "MiB");
  row("shell memory once it has settled", rssAfter, "MiB");
  std::vector<double> growth;
  for (std::size_t i = 0; i < rssBefore.size(); ++i) growth.push_back(rssAfter[i] - rssBefore[i]);
  row("  growth", growth, "MiB (goal <= 10)");
  // CPU time is what the machine's load changes least: the cost of a call, apart from waiting.
  auto microseconds = [&](const std::vector<double>& values, int n) {
    std::vector<double> out;
    for (double v : values) out.push_back(v * 1000 / n);
    return out;
  };
  for (const auto& c : calls) {
    if (std::string(c.key) == "floor seq" || std::string(c.key) == "floor burst") continue;
    row((std::string("CPU, shell: ") + c.label).c_str(), microseconds(shellCpu[c.key], c.n), "us per call");
    row((std::string("CPU, web process: ") + c.label).c_str(), microseconds(webCpu[c.key], c.n), "us per call");
  }
  row("CPU, shell: floor chunks", shellCpu["floor chunks"], "ms");
  row("CPU, web process: floor chunks", webCpu["floor chunks"], "ms");
  row("CPU, shell: readFileInChunks", shellCpu["plugin chunks"], "ms");
  row("CPU, web process: readFileInChunks", webCpu["plugin chunks"], "ms");
  auto callRatio = ratios(ms["empty seq"], ms["floor seq"]);
  auto currentRatio = ratios(ms["current seq"], ms["floor seq"]);
  auto burstRatio = ratios(ms["empty burst"], ms["floor burst"]);
  auto currentBurstRatio = ratios(ms["current burst"], ms["floor burst"]);
  auto chunkRatio = ratios(ms["plugin chunks"], ms["floor chunks"]);
  auto catRatio = ratios(ms["plugin chunks"], ms["cat"]);
  row("ratio: empty sequential / floor", callRatio, "(goal <= 1.5)");
  row("ratio: current sequential / floor", currentRatio, "(goal <= 2)");
  row("ratio: empty burst / floor burst", burstRatio, "(goal <= 1.5)");
  row("ratio: current burst / floor burst", currentBurstRatio, "");
  row("ratio: readFileInChunks / floor (time)", chunkRatio, "(goal <= 1.3)");
  row("ratio: readFileInChunks / cat (time)", catRatio, "");
  std::printf("SUMMARY call_ratio=%.2f burst_ratio=%.2f chunk_ratio=%.2f chunk_mb_s=%.0f current_ratio=%.2f\n",
              spreadOf(callRatio).median, spreadOf(burstRatio).median, spreadOf(chunkRatio).median,
              spreadOf(rate(ms["plugin chunks"])).median, spreadOf(currentRatio).median);

  gtk_widget_destroy(bench.window);
  bench.controller.reset();
  return 0;
}
