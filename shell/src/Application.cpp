#include "shell/Application.h"

#include "shell/AppDelegate.h"
#include "shell/SceneDelegate.h"

#include "runtime/InstanceConfiguration.h"
#include "runtime/webkit/WebKitBridgeViewController.h"

#include <platform/Boundary.h>
#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/Log.h>
#include <platform/UserDefaults.h>
#include <platform/NotificationCenter.h>
#include <platform/StartupError.h>
#include <platform/TerminationSignals.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace shell {
namespace fs = std::filesystem;
namespace notes = platform::notifications;

namespace {

constexpr const char* kUsage =
    "usage: halvio-demo [--resources DIR] [--container DIR] [--screenshot FILE] [--update-now] [--help] [URI...]";

// One line per option; printed by --help.
constexpr const char* kHelp =
    "usage: halvio-demo [OPTION...] [URI...]\n"
    "Shows the application's page in a window; URIs (drovik:...) go to the running instance.\n"
    "  --resources DIR    the folder with public/, halvio.config.json and Info.json (default: %s)\n"
    "  --container DIR    the application's data folder (default: $XDG_DATA_HOME/<app id>)\n"
    "  --screenshot FILE  save the window's page as PNG once it has loaded, then quit\n"
    "  --update-now       apply an update found at launch at once, not at the next move to the background\n"
    "  --help             print this help and exit\n"
    "With --update-now and --screenshot, the exit status says what the launch's update did:\n"
    "  0 applied, 2 nothing newer offered, 3 fetched but left for later, 4 refused (its checksum or\n"
    "  signature is not the key's), 5 failed (the check, the download, or the new page never reported\n"
    "  ready); 1 when the application could not start or save the screenshot.\n";

// What --update-now asks of the update plugin; its configuration decides what may be applied.
const char* kUpdateNowOptions = R"({"updateNow": true})";

// How long a screenshot with --update-now waits for the update run to end.
constexpr unsigned kUpdateRunLimitMs = 60000;
// Lets the page's own scripts draw what they fetch from plugins before the screenshot.
constexpr unsigned kScreenshotSettleMs = 1500;

// How long a clean exit waits for the web view to write out the page's storage.
constexpr std::chrono::seconds kWebContentTimeout{10};

void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

// Start-up and run-time failures: one line on standard error and in the system log.
void reportError(const std::string& message) { platform::log::system(platform::log::Priority::Error, "halvio-demo", message); }
// What the user may want to mend, though the application runs: one line, the same ways.
void reportWarning(const std::string& message) {
  platform::log::system(platform::log::Priority::Warning, "halvio-demo", message);
}

// The application's state for one run of applicationMain. GLib sources and signal handlers reach
// it by pointer and are removed with it; blocks queued on the main queue and WebKit's callbacks
// hold it weakly (`self`), so nothing that comes later reaches it once it is gone.
struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  GtkApplication* gtk = nullptr;
  AppDelegate delegate;
  std::shared_ptr<SceneDelegate> sceneDelegate;
  WindowScene scene;
  std::optional<fs::path> screenshot;
  mode_t userMask = 022;  // the file mode creation mask the process was started with
  bool updateNow = false;
  // The screenshot is taken once the page has loaded and, with --update-now, the update run ended.
  bool pageLoaded = false;
  bool updateRunEnded = false;
  bool screenshotArmed = false;
  std::optional<platform::NotificationCenter::Token> updaterObserver;
  std::string updateOutcome;  // what the launch's update run did (a kUpdate... text); empty: no end heard
  int status = 0;
  bool inBackground = false;
  bool terminated = false;
  bool webContentFinished = false;
  GMemoryMonitor* memoryMonitor = nullptr;
  gulong lowMemoryHandler = 0;
  std::vector<guint> signalSources;
  guint updateRunLimit = 0;  // at most one, from the first load on
  guint screenshotTimer = 0;
  GCancellable* cancellable = g_cancellable_new();  // the screenshot's snapshot
  std::shared_ptr<App*> self = std::make_shared<App*>(this);
};

// The application itself when it is still there; main thread only.
App* alive(const std::weak_ptr<App*>& weak) {
  auto self = weak.lock();
  return self ? *self : nullptr;
}

App::~App() {
  g_cancellable_cancel(cancellable);
  for (guint* timer : {&updateRunLimit, &screenshotTimer})
    if (*timer) g_source_remove(std::exchange(*timer, 0));
  if (updaterObserver) platform::NotificationCenter::defaultCenter().removeObserver(*updaterObserver);
  if (sceneDelegate) {
    if (GtkWindow* window = sceneDelegate->window()) g_signal_handlers_disconnect_by_data(window, this);
    auto controller = sceneDelegate->rootViewController();
    // The web view is gone already when the exit let go of the page.
    if (WebKitWebView* view = controller ? controller->webKitView() : nullptr)
      g_signal_handlers_disconnect_by_data(view, this);
  }
  if (gtk) g_signal_handlers_disconnect_by_data(gtk, this);
  if (memoryMonitor) {
    if (lowMemoryHandler) g_signal_handler_disconnect(memoryMonitor, lowMemoryHandler);
    g_object_unref(memoryMonitor);
  }
  sceneDelegate.reset();
  delegate.setWindow(nullptr);
  if (gtk) g_object_unref(gtk);
  // Last: a signal that comes while the rest goes is still taken (and changes nothing).
  for (guint source : signalSources) g_source_remove(source);
  g_object_unref(cancellable);
}

void enterBackground(App& app) {
  if (app.inBackground) return;
  app.inBackground = true;
  post(notes::kDidEnterBackground);
}

void enterForeground(App& app) {
  if (!app.inBackground) return;
  app.inBackground = false;
  post(notes::kWillEnterForeground);
}

// Every clean exit comes here once: the window closed, SIGTERM, SIGINT or SIGHUP, or the
// application quitting. Observers hear will-terminate; those that asked for the main queue run
// before the defaults are written, and the process ends once the web view has written out the
// page's storage and its helper processes have ended.
void terminate(App& app) {
  if (app.terminated) return;
  app.terminated = true;
  post(notes::kWillTerminate);
  platform::dispatch::mainQueue().async([weak = std::weak_ptr<App*>(app.self)] {
    App* running = alive(weak);
    if (!running) return;
    App& app = *running;
    auto quit = [weak] {
      App* app = alive(weak);
      if (!app) return;
      app->webContentFinished = true;
      g_application_quit(G_APPLICATION(app->gtk));
    };
    // An exit that cannot finish its steps still ends the application.
    platform::atBoundary(
        "the application's exit",
        [&] {
          // The shared stores are never destroyed, so what observers changed is written here.
          platform::UserDefaults::synchronizeShared();
          auto controller = app.sceneDelegate ? app.sceneDelegate->rootViewController() : nullptr;
          if (controller) controller->finishWebContent(kWebContentTimeout, quit);
          else quit();
        },
        [&](const std::string&) { quit(); });
  });
}

// The application quit by another way (a screenshot taken, an error): what can still run runs now.
void terminateOnShutdown(App& app) {
  if (app.terminated) return;
  app.terminated = true;
  post(notes::kWillTerminate);
  platform::atBoundary("writing the defaults at shutdown", [] { platform::UserDefaults::synchronizeShared(); });
}

// The exit status that tells what the launch's update run did.
int exitStatusOf(const std::string& outcome) {
  static const std::pair<const char*, ExitStatus> kStatuses[] = {{notes::kUpdateApplied, kExitOk},
                                                                 {notes::kUpdateNothing, kExitNothingToApply},
                                                                 {notes::kUpdateWaiting, kExitWaiting},
                                                                 {notes::kUpdateRefused, kExitRefused}};
  for (const auto& [text, status] : kStatuses)
    if (outcome == text) return status;
  return kExitUpdateFailed;
}

void fail(App& app, const std::string& message) {
  reportError(message);
  app.status = kExitFailedToRun;
  g_application_quit(G_APPLICATION(app.gtk));
}

// The snapshot taken: written to the screenshot file, then the application ends.
void saveSnapshot(App& app, GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    fail(app, std::string("could not take a screenshot: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  std::error_code ec;
  const bool existed = fs::exists(*app.screenshot, ec);
  bool written = cairo_surface_write_to_png(surface, app.screenshot->c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) return fail(app, "could not write " + app.screenshot->string());
  // The screenshot is the user's file, outside the container: made as the user's mask makes files.
  if (!existed) ::chmod(app.screenshot->c_str(), 0666 & ~app.userMask);
  std::printf("halvio-demo: saved a screenshot of the window to %s\n", app.screenshot->c_str());
  std::fflush(stdout);
  terminate(app);
}

void saveScreenshot(App& app) {
  auto controller = app.sceneDelegate ? app.sceneDelegate->rootViewController() : nullptr;
  if (!controller) return;
  webkit_web_view_get_snapshot(
      controller->webKitView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, app.cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<App*>> weak(static_cast<std::weak_ptr<App*>*>(data));
        App* app = alive(*weak);
        if (!app) return;  // the application is gone; so is the snapshot's web view
        platform::atBoundary("the screenshot's callback", [&] { saveSnapshot(*app, source, result); },
                             [&](const std::string& text) { fail(*app, "could not take a screenshot: " + text); });
      },
      new std::weak_ptr<App*>(app.self));
}


// Takes the screenshot a moment after the page is ready for it, once.
void armScreenshot(App& app) {
  if (app.screenshotArmed || !app.pageLoaded || (app.updateNow && !app.updateRunEnded)) return;
  app.screenshotArmed = true;
  app.screenshotTimer = g_timeout_add_once(kScreenshotSettleMs, [](gpointer data) {
    App& app = *static_cast<App*>(data);
    app.screenshotTimer = 0;
    platform::atBoundary("the screenshot's timer", [&] { saveScreenshot(app); },
                         [&](const std::string& text) { fail(app, "could not take a screenshot: " + text); });
  }, &app);
}

void watchWindow(App& app, GtkWindow* window) {
  // Every handler runs at a boundary of its own (platform::atBoundary): what one throws is logged
  // and the window goes on.
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     App& app = *static_cast<App*>(data);
                     platform::atBoundary("the window's state handler", [&] {
                       if (event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) {
                         bool hidden =
                             event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN);
                         hidden ? enterBackground(app) : enterForeground(app);
                       }
                     });
                     return FALSE;
                   }),
                   &app);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     platform::atBoundary("the window's hide handler", [&] { enterBackground(*static_cast<App*>(data)); });
                   }),
                   &app);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     platform::atBoundary("the window's show handler", [&] { enterForeground(*static_cast<App*>(data)); });
                   }),
                   &app);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     platform::atBoundary("the window's focus-in handler", [] { post(notes::kDidBecomeActive); });
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     platform::atBoundary("the window's focus-out handler", [] { post(notes::kWillResignActive); });
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     App& app = *static_cast<App*>(data);
                     // A close that cannot start the exit closes the window all the same.
                     bool started = platform::atBoundary("the window's close handler", [&] { terminate(app); });
                     // The window stays until the page's storage is written; quitting closes it.
                     return started && !app.webContentFinished;
                   }),
                   &app);

  if (app.screenshot) {
    auto controller = app.sceneDelegate->rootViewController();
    g_signal_connect(controller->webKitView(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       App& app = *static_cast<App*>(data);
                       if (event == WEBKIT_LOAD_STARTED) app.pageLoaded = false;
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       app.pageLoaded = true;
                       if (app.updateNow && !app.updateRunEnded && !app.updateRunLimit) {
                         // A run that never reports its end leaves the screenshot to this limit,
                         // counted from the first load: a reload does not move it.
                         app.updateRunLimit = g_timeout_add_once(kUpdateRunLimitMs, [](gpointer data) {
                           App& app = *static_cast<App*>(data);
                           app.updateRunLimit = 0;
                           app.updateRunEnded = true;
                           app.updateOutcome = notes::kUpdateFailed;
                           armScreenshot(app);
                         }, data);
                       }
                       armScreenshot(app);
                     }),
                     &app);
    if (app.updateNow) {
      app.updaterObserver = platform::NotificationCenter::defaultCenter().addObserver(
          notes::kHalvioUpdaterAppReady,
          [weak = std::weak_ptr<App*>(app.self)](const platform::Notification& notification) {
            App* app = alive(weak);
            if (!app || app->updateRunEnded) return;
            app->updateRunEnded = true;
            const auto outcome = notification.object.is_object() ? notification.object.find("outcome")
                                                                 : notification.object.end();
            app->updateOutcome =
                outcome != notification.object.end() && outcome->is_string() ? outcome->get<std::string>() : "";
            if (app->updateRunLimit) g_source_remove(std::exchange(app->updateRunLimit, 0));
            armScreenshot(*app);
          },
          true);
    }
  }
}

void connectScene(App& app, const runtime::ConnectionOptions& options) {
  runtime::SceneSession session{"main", "window"};
  SceneConfiguration configuration = app.delegate.configurationForConnectingSceneSession(session);
  app.sceneDelegate = configuration.delegateClass();
  if (app.updateNow) app.sceneDelegate->setLaunchOptions(nlohmann::json::parse(kUpdateNowOptions));
  app.scene = WindowScene{runtime::Scene{"main"}, app.gtk};
  try {
    app.sceneDelegate->willConnect(app.scene, session, options);
  } catch (const std::exception& e) {
    fail(app, e.what());
    return;
  }
  app.delegate.setWindow(app.sceneDelegate->window());
  if (GtkWindow* window = app.sceneDelegate->window()) {
    watchWindow(app, window);
  }
}

std::vector<runtime::OpenURLContext> urlContexts(GFile** files, gint count) {
  std::vector<runtime::OpenURLContext> contexts;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    contexts.push_back(runtime::OpenURLContext{uri, nlohmann::json::object()});
    g_free(uri);
  }
  return contexts;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> fs::path {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value\n" + kUsage);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") line.help = true;
    else if (arg == "--update-now") line.updateNow = true;
    else if (arg == "--resources") line.resources = value();
    else if (arg == "--container") line.container = value();
    else if (arg == "--screenshot") line.screenshot = value();
    else if (arg.rfind("--", 0) == 0) throw std::invalid_argument("unknown option " + arg + "\n" + kUsage);
    else line.uris.push_back(arg);
  }
  return line;
}

namespace {

// A path given to an option, made absolute; throws naming the option.
fs::path optionPath(const char* option, const fs::path& value) {
  if (value.empty()) throw platform::StartupError(std::string(option) + ": needs a path, got an empty text");
  std::error_code ec;
  fs::path absolute = fs::absolute(value, ec);
  if (ec) throw platform::StartupError(std::string(option) + " " + value.string() + ": " + ec.message());
  return absolute.lexically_normal();
}

struct Startup {
  platform::Container::Options container;
  std::string appId;
};

// A folder given as the resources that is none: missing, a file, or one without Info.json (the
// page's public/ folder, most often). Named with what it must hold, before any file in it is read.
void checkResourcesFolder(const fs::path& resources, bool given) {
  const std::string named = (given ? "--resources " : "the default resources folder ") + resources.string();
  const std::string holds =
      "the resources folder holds Info.json, halvio.config.json and public/ (the page, with index.html)";
  std::error_code ec;
  const auto status = fs::status(resources, ec);
  // A folder that cannot be looked into is named by the read of Info.json, with the system's reason.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return;
  if (!fs::exists(status)) throw platform::StartupError(named + ": no such folder; " + holds);
  if (!fs::is_directory(status)) throw platform::StartupError(named + ": not a folder; " + holds);
  if (fs::exists(resources / "Info.json", ec) || ec) return;
  if (fs::exists(resources / "index.html", ec)) {
    const fs::path parent = resources.parent_path();
    const bool parentHolds = fs::exists(parent / "Info.json", ec);
    throw platform::StartupError(named + ": this is the page's folder (it holds index.html, no Info.json); public/ "
                                         "goes inside the resources folder: name the folder that holds Info.json, "
                                         "halvio.config.json and public/" +
                                 (parentHolds ? " (here " + parent.string() + ")" : std::string()));
  }
  throw platform::StartupError(named + ": no Info.json in it; " + holds);
}

// Everything the start-up needs is checked here, before the container or anything else is made.
Startup checkStartup(const CommandLine& line) {
  fs::path resources = line.resources ? optionPath("--resources", *line.resources) : platform::Container::defaultResources();
  checkResourcesFolder(resources, line.resources.has_value());
  auto info = platform::AppInfo::load(resources / "Info.json");
  // GLib's rules are stricter than the file's (two elements at least, none starting with a digit).
  if (!g_application_id_is_valid(info.id.c_str()))
    throw platform::StartupError::inFile(resources / "Info.json",
                                         "\"CFBundleIdentifier\" \"" + info.id +
                                             "\" is not a valid application id (at least two elements separated by "
                                             "dots, none starting with a digit)");
  const fs::path configurationFile = resources / runtime::InstanceConfiguration::kFileName;
  std::error_code missing;
  if (!fs::exists(configurationFile, missing) && !missing)
    reportWarning(configurationFile.string() + " does not exist; every plugin uses its default settings");
  auto configuration = runtime::InstanceConfiguration::fromResourceFolder(resources);
  // The top-level keys the application reads (the update plugin "appId", the window "appName"),
  // read once here so that a value of the wrong type is named once, with the default used.
  const auto topLevel = configuration.topLevel();
  topLevel.getString("appId", info.id);
  topLevel.getString("appName", info.name);
  runtime::webkit::WebKitBridgeViewController::checkResources(resources);

  // GApplication would take any other text for a file name and open it as a file: URI.
  for (const auto& uri : line.uris)
    if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr))
      throw platform::StartupError("\"" + uri + "\" is not a URI; only URIs (drovik:...) are taken as arguments");

  std::optional<fs::path> root;
  std::error_code ec;
  if (line.container) {
    root = optionPath("--container", *line.container);
    if (fs::exists(*root, ec) && !fs::is_directory(*root, ec))
      throw platform::StartupError("--container " + root->string() + ": not a folder");
  } else {
    platform::Container::defaultRoot(info.id);  // throws when there is no home to put it in
  }
  if (line.screenshot) {
    fs::path shot = optionPath("--screenshot", *line.screenshot);
    if (fs::is_directory(shot, ec)) throw platform::StartupError("--screenshot " + shot.string() + ": is a folder");
    if (!fs::is_directory(shot.parent_path(), ec))
      throw platform::StartupError("--screenshot " + shot.string() + ": the folder " + shot.parent_path().string() +
                                   " does not exist");
  }
  return {{resources, root}, info.id};
}

// The window needs a display. Without one GTK would only warn, once the container was made.
void checkDisplay() {
  if (gtk_init_check(nullptr, nullptr)) return;
  std::string which;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* value = g_getenv(variable); value && *value)
      which += std::string(which.empty() ? "" : " or ") + "\"" + value + "\"";
  throw platform::StartupError(
      (which.empty() ? std::string("no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)")
                     : "cannot open the display " + which) +
      "; without a desktop, run it under a virtual display: xvfb-run -a halvio-demo [OPTION...]");
}

}  // namespace

int applicationMain(int argc, char** argv) {
  // Before any other thread starts, so that every one of them, and the web view's helper
  // processes, have the termination signals blocked.
  platform::dispatch::holdTerminationSignals();
  // What this process and the web view's helper processes make is their owner's alone: the
  // container holds the page's storage and the engine's state, as a browser's profile does.
  const mode_t userMask = ::umask(077);
  CommandLine line;
  Startup startup;
  try {
    line = parseCommandLine(argc, argv);
    if (line.help) {
      std::printf(kHelp, platform::Container::defaultResources().c_str());
      return 0;
    }
    startup = checkStartup(line);
    checkDisplay();
  } catch (const std::exception& e) {
    reportError(e.what());
    return kExitFailedToRun;
  }

  platform::dispatch::adoptMainThread();
  App app;
  app.screenshot = line.screenshot;
  app.userMask = userMask;
  app.updateNow = line.updateNow;
  app.gtk = gtk_application_new(startup.appId.c_str(), G_APPLICATION_HANDLES_OPEN);
  // GApplication sees only the URIs: they become "open" here, or go to the running instance.
  std::vector<char*> args{argv[0]};
  for (auto& uri : line.uris) args.push_back(uri.data());
  auto run = [&] { return g_application_run(G_APPLICATION(app.gtk), static_cast<int>(args.size()), args.data()); };

  // An instance of this session already running takes the URIs or the activation, and this process
  // ends without touching the container. Only the first instance goes on to take the container,
  // which an instance of another session (another seat, ssh beside the desktop) may hold.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app.gtk), nullptr, &error)) {
    reportError(std::string("cannot register the application: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return kExitFailedToRun;
  }
  if (g_application_get_is_remote(G_APPLICATION(app.gtk))) return run();
  try {
    platform::Container::configure(startup.container);
    // A defaults file that exists but cannot be read is the user's to mend; starting without it
    // would lose its settings.
    for (auto* defaults : {&platform::UserDefaults::standard(), &platform::UserDefaults::engine()})
      if (auto why = defaults->unreadable()) throw platform::StartupError::inFile(defaults->file(), *why);
  } catch (const std::exception& e) {
    reportError(e.what());
    return kExitFailedToRun;
  }

  if (!app.delegate.didFinishLaunching()) return kExitFailedToRun;

  // Every handler runs at a boundary of its own (platform::atBoundary).
  g_signal_connect(app.gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     App& app = *static_cast<App*>(data);
                     platform::atBoundary("the application's activate handler", [&] {
                       if (!app.sceneDelegate) connectScene(app, {});
                       else if (GtkWindow* window = app.sceneDelegate->window()) gtk_window_present(window);
                     });
                   }),
                   &app);
  g_signal_connect(app.gtk, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                     App& app = *static_cast<App*>(data);
                     platform::atBoundary("the application's open handler", [&] {
                       auto contexts = urlContexts(files, count);
                       if (!app.sceneDelegate) connectScene(app, runtime::ConnectionOptions{contexts, {}});
                       else app.sceneDelegate->openURLContexts(app.scene, contexts);
                     });
                   }),
                   &app);
  g_signal_connect(app.gtk, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     platform::atBoundary("the application's shutdown handler",
                                          [&] { terminateOnShutdown(*static_cast<App*>(data)); });
                   }),
                   &app);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    app.signalSources.push_back(g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      App& app = *static_cast<App*>(data);
      // A signal that cannot start the exit ends the application all the same.
      platform::atBoundary("the termination signal handler", [&] { terminate(app); },
                           [&](const std::string&) { g_application_quit(G_APPLICATION(app.gtk)); });
      return G_SOURCE_CONTINUE;  // a second signal while the exit runs changes nothing
    }, &app));
  }
  app.memoryMonitor = g_memory_monitor_dup_default();
  app.lowMemoryHandler = g_signal_connect(app.memoryMonitor, "low-memory-warning", G_CALLBACK(+[](GMemoryMonitor*, GMemoryMonitorWarningLevel, gpointer) {
                     platform::atBoundary("the low-memory handler", [] { post(notes::kDidReceiveMemoryWarning); });
                   }),
                   nullptr);

  int status = run();
  if (app.status || status) return app.status ? app.status : status;
  return app.screenshot && app.updateNow && app.screenshotArmed ? exitStatusOf(app.updateOutcome) : kExitOk;
}

}  // namespace shell
