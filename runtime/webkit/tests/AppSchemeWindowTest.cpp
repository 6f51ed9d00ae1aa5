// The app scheme in a real WebKitGTK window (run under Xvfb): what the page's own requests get back,
// as a browser gets it from a web server.
#include "BundleWindowTest.h"

#include <platform/Log.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ui::gtk::testing::pumpUntil;
using runtime::webkit::testing::gstLaunch;
using runtime::webkit::testing::writeBytes;

namespace {

// The page's own helpers: probe() fetches a URL and keeps what came back under a key.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.results = {};
window.probe = function (key, url, init) {
  fetch(url, init).then(function (r) {
    return Promise.all([r.clone().blob(), r.arrayBuffer()]).then(function (both) {
      var bytes = new Uint8Array(both[1]);
      window.results[key] = {status: r.status, type: r.headers.get('Content-Type'),
        length: r.headers.get('Content-Length'), ranges: r.headers.get('Accept-Ranges'),
        range: r.headers.get('Content-Range'), blobType: both[0].type, size: bytes.length,
        first: bytes.length ? bytes[0] : -1, last: bytes.length ? bytes[bytes.length - 1] : -1};
    });
  }).catch(function (e) { window.results[key] = {error: String(e)}; });
};
</script></head><body>app</body></html>)";

// `size` bytes, byte i being i % 251, so that any slice tells where it came from.
std::string numbered(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class AppSchemeWindowTest : public runtime::webkit::testing::BundleWindowTest {
 protected:
  AppSchemeWindowTest() : BundleWindowTest(kIndex) {}

  // What probe() got for each request, by key: `requests` are (key, URL, fetch options as JS).
  json probeAll(const std::vector<std::vector<std::string>>& requests) {
    std::string script = "window.results = {};";
    for (const auto& r : requests)
      script += "probe(" + json(r[0]).dump() + ", " + json(r[1]).dump() + ", " + (r.size() > 2 ? r[2] : "{}") + ");";
    eval(script + " null");
    return waitFor("Object.keys(window.results).length === " + std::to_string(requests.size()) +
                   " ? window.results : null");
  }
};

}  // namespace

TEST_F(AppSchemeWindowTest, EveryFileComesWithItsTypeLengthAndRanges) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"m.wasm", "application/wasm"},   {"app.mjs", "text/javascript"},     {"app.js", "text/javascript"},
      {"d.json", "application/json"},   {"i.svg", "image/svg+xml"},         {"f.woff2", "font/woff2"},
      {"style.css", "text/css"},        {"notes.md", "text/markdown"},      {"page.xhtml", "application/xhtml+xml"},
      {"t.csv", "text/csv"},            {"c.vtt", "text/vtt"},              {"v.ogv", "video/ogg"},
      {"a.ogg", "audio/ogg"},           {"a.opus", "audio/ogg"},            {"a.flac", "audio/flac"},
      {"a.m4a", "audio/mp4"},           {"v.webm", "video/webm"},           {"blob.unknownext", "application/octet-stream"},
      {"sub dir/name with spaces.txt", "text/plain"},
  };
  std::vector<std::vector<std::string>> requests;
  for (std::size_t i = 0; i < files.size(); ++i) {
    writeBytes(publicFolder / files[i].first, numbered(1000 + i));
    requests.push_back({files[i].first, files[i].first});
  }
  open();
  const json results = probeAll(requests);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, type] = files[i];
    const json& r = results[name];
    EXPECT_EQ(r.value("status", 0), 200) << name << ": " << r.dump();
    EXPECT_EQ(r.value("type", json()), type) << name;
    EXPECT_EQ(r.value("blobType", json()), type) << name;
    EXPECT_EQ(r.value("length", json()), std::to_string(1000 + i)) << name;
    EXPECT_EQ(r.value("size", 0u), 1000 + i) << name;
    EXPECT_EQ(r.value("ranges", json()), "bytes") << name;
  }
  // XHR sees the same headers.
  eval("var x = new XMLHttpRequest(); x.open('GET', 'd.json'); x.onload = function () {"
       " window.xhr = [x.getResponseHeader('Content-Type'), x.getResponseHeader('Content-Length')]; }; x.send(); null");
  EXPECT_EQ(waitFor("window.xhr"), json({"application/json", "1003"}));
}

TEST_F(AppSchemeWindowTest, ByteRangesAreAnsweredAsAWebServerDoesAndBadOnesNeverHangThePage) {
  writeBytes(publicFolder / "data.bin", numbered(1000));
  struct Case {
    const char* range;
    int status;
    json contentRange;  // null: none
    std::size_t size;   // the body's
    int first, last;    // its first and last byte; -1 for none
  };
  const Case cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100, 199 % 251},
      {"bytes=-100", 206, "bytes 900-999/1000", 100, 900 % 251, 999 % 251},
      {"bytes=0-0", 206, "bytes 0-0/1000", 1, 0, 0},
      {"bytes=990-", 206, "bytes 990-999/1000", 10, 990 % 251, 999 % 251},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 1000, 0, 999 % 251},
      {"bytes=1000-", 416, "bytes */1000", 0, -1, -1},
      {"bytes=99999999999999999999999-", 416, "bytes */1000", 0, -1, -1},
      {"bytes=-0", 416, "bytes */1000", 0, -1, -1},
      {"bytes=0-1,5-6", 200, nullptr, 1000, 0, 999 % 251},
      {"bytes=-5-10", 200, nullptr, 1000, 0, 999 % 251},
      {"bytes=200-100", 200, nullptr, 1000, 0, 999 % 251},
      {"bytes=garbage", 200, nullptr, 1000, 0, 999 % 251},
      {"pages=1-2", 200, nullptr, 1000, 0, 999 % 251},
  };
  std::vector<std::vector<std::string>> requests;
  for (const auto& c : cases)
    requests.push_back({c.range, "data.bin", "{headers: {Range: " + json(c.range).dump() + "}}"});
  open();
  const json results = probeAll(requests);
  for (const auto& c : cases) {
    const json& r = results[c.range];
    EXPECT_EQ(r.value("status", 0), c.status) << c.range << ": " << r.dump();
    EXPECT_EQ(r.value("range", json()), c.contentRange) << c.range;
    EXPECT_EQ(r.value("size", 0u), c.size) << c.range;
    EXPECT_EQ(r.value("length", json()), std::to_string(c.size)) << c.range;
    EXPECT_EQ(r.value("first", -2), c.first) << c.range;
    EXPECT_EQ(r.value("last", -2), c.last) << c.range;
  }
  EXPECT_EQ(eval("1 + 1"), 2);
}

TEST_F(AppSchemeWindowTest, HeadGivesTheHeadersAlone) {
  writeBytes(publicFolder / "v.webm", numbered(5000));
  open();
  const json r = probeAll({{"head", "v.webm", "{method: 'HEAD'}"}})["head"];
  EXPECT_EQ(r.value("status", 0), 200) << r.dump();
  EXPECT_EQ(r.value("type", json()), "video/webm");
  EXPECT_EQ(r.value("length", json()), "5000");
  EXPECT_EQ(r.value("ranges", json()), "bytes");
  EXPECT_EQ(r.value("size", -1), 0);
}

// Each file names its version; a range is given only of the version the reader names.
TEST_F(AppSchemeWindowTest, EveryFileNamesItsVersionAndIfRangeGuardsARange) {
  writeBytes(publicFolder / "data.bin", numbered(1000));
  open();
  eval("fetch('data.bin').then(function (r) {"
       " window.validators = [r.headers.get('ETag'), r.headers.get('Last-Modified')]; }); null");
  const json validators = waitFor("window.validators");
  ASSERT_TRUE(validators.is_array()) << validators;
  const std::string tag = validators[0].is_string() ? validators[0].get<std::string>() : "";
  EXPECT_EQ(tag.front(), '"') << tag;
  EXPECT_TRUE(validators[1].is_string() && !validators[1].get<std::string>().empty()) << validators;
  const std::string range = "{headers: {Range: 'bytes=100-199', 'If-Range': ";
  const json results = probeAll({{"same", "data.bin", range + json(tag).dump() + "}}"},
                                 {"other", "data.bin", range + "'\"another\"'}}"}});
  EXPECT_EQ(results["same"].value("status", 0), 206) << results.dump();
  EXPECT_EQ(results["same"].value("size", 0), 100);
  EXPECT_EQ(results["other"].value("status", 0), 200);
  EXPECT_EQ(results["other"].value("size", 0), 1000);
}

TEST_F(AppSchemeWindowTest, AStrayPercentIsPartOfTheNameAndAPipeIsNoFile) {
  writeBytes(publicFolder / "100%.txt", "a hundred per cent");
  writeBytes(publicFolder / "%zz.txt", "zz");
  GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
  gdk_pixbuf_fill(pixel, 0x336699ff);
  ASSERT_TRUE(gdk_pixbuf_save(pixel, (publicFolder / "100%.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(pixel);
  // A named pipe is no file: it is not found, and opening it holds nothing up.
  ASSERT_EQ(mkfifo((publicFolder / "pipe.txt").c_str(), 0600), 0);
  open();
  const json results =
      probeAll({{"bare", "100%.txt"}, {"escaped", "100%25.txt"}, {"zz", "%zz.txt"}, {"pipe", "pipe.txt"}});
  EXPECT_EQ(results["pipe"].value("status", 0), 404) << results.dump();
  EXPECT_EQ(results["bare"].value("size", 0), 18) << results.dump();
  EXPECT_EQ(results["escaped"].value("size", 0), 18);
  EXPECT_EQ(results["zz"].value("status", 0), 200);
  eval("var img = new Image(); img.onload = function () { window.shown = img.naturalWidth; };"
       " img.onerror = function () { window.shown = 'error'; }; img.src = '100%.png'; null");
  EXPECT_EQ(waitFor("window.shown"), 1);
}

// A single-page app routes by its path: a frame navigated to a route that names no file gets the
// index, and so does a reload there; a missing file, and a route the page fetches or loads as a
// script, stay missing, and a file with no extension is itself.
TEST_F(AppSchemeWindowTest, ANavigationToARouteGetsTheIndexAndNothingElseDoes) {
  writeBytes(publicFolder / "LICENSE", "the licence");
  platform::log::Capture capture;
  open();
  const json fetched = probeAll({{"route", "/users/42"}, {"missing", "/missing.css"}, {"file", "/LICENSE"}});
  EXPECT_EQ(fetched["route"].value("status", 0), 404) << fetched.dump();
  EXPECT_EQ(fetched["missing"].value("status", 0), 404);
  EXPECT_EQ(fetched["file"].value("size", 0), 11);
  eval(R"(window.framed = {};
    function frame(key, src) {
      var f = document.createElement('iframe');
      f.onload = function () { window.framed[key] = f.contentDocument.body.textContent; };
      f.src = src; document.body.appendChild(f);
    }
    frame('route', '/settings/profile'); frame('missing', '/missing.css');
    var s = document.createElement('script');
    s.onload = function () { window.framed.script = 'loaded'; };
    s.onerror = function () { window.framed.script = 'error'; };
    s.src = '/nothere'; document.head.appendChild(s); null)");
  const json framed = waitFor("Object.keys(window.framed).length === 3 ? window.framed : null");
  ASSERT_TRUE(framed.is_object()) << eval("JSON.stringify(window.framed)");
  EXPECT_EQ(framed.value("route", ""), "app") << framed.dump();
  EXPECT_EQ(framed.value("missing", ""), "Not Found");
  EXPECT_EQ(framed.value("script", ""), "error");
  eval("history.pushState({}, '', '/users/42?tab=2#top'); location.reload(); null");
  ASSERT_TRUE(pumpUntil([&] {
    return eval("document.readyState === 'complete' && !window.framed && !!window.probe") == true;
  })) << eval("document.body ? document.body.textContent : null");
  EXPECT_EQ(eval("location.pathname + location.search"), "/users/42?tab=2");
  EXPECT_EQ(eval("document.body.textContent"), "app");
  // Each miss is said on the terminal, once; a route a navigation asks for is none.
  std::vector<std::string> said;
  for (const auto& line : capture.messages())
    if (line.rfind("The page ", 0) == 0) said.push_back(line);
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{
                      "The page asked for app://localhost/missing.css, which is not in the bundle",
                      "The page asked for app://localhost/nothere, which is not in the bundle",
                      "The page asked for app://localhost/users/42, which is not in the bundle",
                  }));
}

// A module of one function, answer() = 42, instantiated and compiled as it streams in.
TEST_F(AppSchemeWindowTest, WebAssemblyInstantiatesByStreaming) {
  const unsigned char module[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60, 0x00,
                                  0x01, 0x7f, 0x03, 0x02, 0x01, 0x00, 0x07, 0x0a, 0x01, 0x06, 0x61, 0x6e, 0x73,
                                  0x77, 0x65, 0x72, 0x00, 0x00, 0x0a, 0x06, 0x01, 0x04, 0x00, 0x41, 0x2a, 0x0b};
  writeBytes(publicFolder / "wasm" / "answer.wasm", std::string(reinterpret_cast<const char*>(module), sizeof module));
  open();
  eval("WebAssembly.instantiateStreaming(fetch('wasm/answer.wasm'))"
       ".then(function (r) { window.streamed = r.instance.exports.answer(); })"
       ".catch(function (e) { window.streamed = String(e); });"
       "WebAssembly.compileStreaming(fetch('wasm/answer.wasm'))"
       ".then(function (m) { window.compiled = new WebAssembly.Instance(m).exports.answer(); })"
       ".catch(function (e) { window.compiled = String(e); }); null");
  EXPECT_EQ(waitFor("window.streamed"), 42);
  EXPECT_EQ(waitFor("window.compiled"), 42);
}

namespace {

// Two-second clips made in `folder`: clip.webm (VP8 and Opus), clip.ogv (Theora) and tone.wav.
// gst-launch-1.0 takes no spaces in a name: the clips are made beside, then moved in.
void makeClips(const fs::path& folder) {
  const fs::path made = folder.parent_path() / "made";
  fs::create_directories(made);
  const std::string video = "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1";
  ASSERT_TRUE(gstLaunch(video + " ! vp8enc deadline=1 ! m. audiotestsrc num-buffers=100 ! audioconvert"
                                      " ! audioresample ! opusenc ! m. webmmux name=m ! filesink location=" +
                              (made / "clip.webm").string()));
  ASSERT_TRUE(gstLaunch(video + " ! theoraenc ! oggmux ! filesink location=" + (made / "clip.ogv").string()));
  ASSERT_TRUE(gstLaunch("audiotestsrc num-buffers=86 ! audio/x-raw,rate=44100,channels=1 ! wavenc"
                              " ! filesink location=" + (made / "tone.wav").string()));
  fs::create_directories(folder.parent_path());
  fs::rename(made, folder);
}

// check(name, element) plays the element, then seeks it to 1 s; window.media[name] says how it went:
// {played, seekedTo, duration}, or {error, src} with the first failure.
const char* kCheckMedia = R"(
  window.media = {};
  window.check = function (name, element) {
    element.muted = true;
    var seekTo = 1.0, record = window.media;
    function failed(what) { record[name] = record[name] || {error: what, src: element.currentSrc}; }
    [element].concat(Array.from(element.querySelectorAll('source'))).forEach(function (target) {
      target.addEventListener('error', function () { failed(element.error ? element.error.code : 'source'); });
    });
    element.addEventListener('seeked', function () {
      record[name] = {played: true, seekedTo: element.currentTime, duration: element.duration};
    });
    element.addEventListener('timeupdate', function onTime() {
      if (element.currentTime <= 0.1) return;
      element.removeEventListener('timeupdate', onTime);
      element.pause();
      element.currentTime = seekTo;
    });
    element.play().catch(function (e) { failed(String(e)); });
  }; null)";

}  // namespace

// The clips reached the ways a page reaches media (markup, <source>, a src set in script, new
// Audio, a frame of the app, a name with a stray '%'): each plays, then seeks.
TEST_F(AppSchemeWindowTest, TheBundlesVideoAndAudioPlayAndSeek) {
  makeClips(publicFolder / "media clips");
  fs::copy_file(publicFolder / "media clips" / "clip.webm", publicFolder / "media clips" / "100%.webm");
  std::string index = kIndex;
  index.replace(index.find("<body>app</body>"), 16,
                R"(<body><video id="markup" muted src="media%20clips/clip.webm"></video>)"
                R"(<video id="source" muted><source src="media clips/clip.ogv" type="video/ogg"></video>)"
                R"(<iframe id="frame" src="framed.html"></iframe></body>)");
  writeBytes(publicFolder / "index.html", index);
  writeBytes(publicFolder / "framed.html", R"(<!doctype html><video muted src="media%20clips/clip.webm"></video>)");
  open();
  eval(kCheckMedia);
  eval(R"(
    check('markup', document.getElementById('markup'));
    check('source', document.getElementById('source'));
    var scripted = document.createElement('video');
    scripted.src = 'media%20clips/clip.webm';
    check('scripted', scripted);
    check('audio', new Audio('media clips/tone.wav'));
    check('framed', document.getElementById('frame').contentDocument.querySelector('video'));
    var percent = document.createElement('video');
    percent.src = 'media clips/100%.webm';
    check('percent', percent);
    null)");
  const json results = waitFor("Object.keys(window.media).length === 6 ? window.media : null");
  ASSERT_TRUE(results.is_object()) << eval("window.media").dump();
  for (const char* name : {"markup", "source", "scripted", "audio", "framed", "percent"}) {
    const json& r = results[name];
    EXPECT_TRUE(r.value("played", false)) << name << ": " << r.dump();
    EXPECT_NEAR(r.value("seekedTo", 0.0), 1.0, 0.25) << name;
    EXPECT_NEAR(r.value("duration", 0.0), 2.0, 0.25) << name;
  }
}

// A clip whose name has no extension plays by what it holds.
TEST_F(AppSchemeWindowTest, AClipWithoutAnExtensionPlays) {
  makeClips(publicFolder / "clips");
  fs::rename(publicFolder / "clips" / "clip.webm", publicFolder / "clips" / "movie");
  std::string index = kIndex;
  index.replace(index.find("<body>app</body>"), 16, R"(<body><video id="v" muted src="clips/movie"></video></body>)");
  writeBytes(publicFolder / "index.html", index);
  open();
  eval(kCheckMedia);
  eval("check('v', document.getElementById('v')); null");
  const json r = waitFor("window.media.v || null");
  EXPECT_TRUE(r.value("played", false)) << r.dump();
}

// Media the page asks for with CORS play: without credentials and with them.
TEST_F(AppSchemeWindowTest, MediaAskedForWithCORSPlay) {
  makeClips(publicFolder / "clips");
  std::string index = kIndex;
  index.replace(index.find("<body>app</body>"), 16,
                R"(<body><video id="anonymous" crossorigin="anonymous" muted src="clips/clip.webm"></video>)"
                R"(<video id="credentials" crossorigin="use-credentials" muted src="clips/clip.webm"></video></body>)");
  writeBytes(publicFolder / "index.html", index);
  open();
  eval(kCheckMedia);
  eval("check('anonymous', document.getElementById('anonymous'));"
       "check('credentials', document.getElementById('credentials')); null");
  const json results = waitFor("Object.keys(window.media).length === 2 ? window.media : null");
  for (const char* name : {"anonymous", "credentials"})
    EXPECT_TRUE(results[name].value("played", false)) << name << ": " << results.dump();
}

// The media of a bundle switched to have URLs of their own: its page's media play as the first's.
TEST_F(AppSchemeWindowTest, AfterASwitchToAnotherBundleItsMediaPlay) {
  makeClips(publicFolder / "clips");
  const fs::path next = resources / "next";
  fs::create_directories(next);
  fs::copy(publicFolder / "clips", next / "clips");
  std::string index = kIndex;
  index.replace(index.find("<body>app</body>"), 16, R"(<body><video id="v" muted src="clips/clip.webm"></video></body>)");
  writeBytes(publicFolder / "index.html", index);
  writeBytes(next / "index.html", index);
  open();
  for (const fs::path& folder : {publicFolder, next}) {
    if (folder == next) {
      controller->setServerBasePathWithPath(next.string());
      ASSERT_TRUE(pumpUntil([&] { return eval("document.readyState === 'complete' && !window.media") == true; }));
    }
    eval(kCheckMedia);
    eval("check('v', document.getElementById('v')); null");
    const json r = waitFor("window.media.v || null");
    EXPECT_TRUE(r.value("played", false)) << folder << ": " << r.dump();
  }
}

namespace {

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The page reads `url` as a stream, a pause after each piece, checking that byte i is i % 251; it
// keeps how many bytes came and the first that was wrong (-1: none) in window.streamed.
const char* kReadSlowly = R"(
  window.readSlowly = function (url) {
    fetch(url).then(function (r) {
      var reader = r.body.getReader(), at = 0, wrong = -1;
      function next() {
        return reader.read().then(function (chunk) {
          if (chunk.done) return {size: at, wrong: wrong};
          var bytes = chunk.value;
          for (var i = 0; i < bytes.length && wrong < 0; ++i)
            if (bytes[i] !== (at + i) % 251) wrong = at + i;
          at += bytes.length;
          return new Promise(function (done) { setTimeout(done, 1); }).then(next);
        });
      }
      return next();
    }).then(function (r) { window.streamed = r; }, function (e) { window.streamed = {error: String(e)}; });
  }; null)";

}  // namespace

// WebKit passes a body on to the page's process as fast as it is read; a page that takes it more
// slowly must not make the shell hold the file.
TEST_F(AppSchemeWindowTest, ALargeFileReadSlowlyArrivesWholeWhileTheShellsMemoryStaysBounded) {
  constexpr std::size_t kSize = 192u << 20;
  writeBytes(publicFolder / "large.bin", numbered(kSize));
  open();
  eval(kReadSlowly);
  const long before = residentKb();
  long peak = before;
  eval("readSlowly('large.bin'); null");
  json streamed;
  pumpUntil([&] {
    peak = std::max(peak, residentKb());
    streamed = eval("window.streamed || null");
    return !streamed.is_null();
  }, std::chrono::minutes(5) * HALVIO_TEST_TIME_FACTOR);
  EXPECT_EQ(streamed, json({{"size", kSize}, {"wrong", -1}}));
  // AddressSanitizer keeps freed memory in its quarantine, so there the resident size cannot show
  // what is held; ThreadSanitizer's shadow of the memory touched counts in it several times over.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - before, 64 * 1024) << "before " << before / 1024 << " MiB, at most " << peak / 1024 << " MiB";
#endif
}

// A synchronous request holds the page's process until the whole body came, so it cannot confirm
// any of it: it still gets a body larger than what the shell sends ahead unconfirmed.
TEST_F(AppSchemeWindowTest, ASynchronousRequestOfALargeFileCompletes) {
  constexpr std::size_t kSize = 24u << 20;
  writeBytes(publicFolder / "large.bin", numbered(kSize));
  open();
  eval(R"(setTimeout(function () {
    var x = new XMLHttpRequest();
    x.open('GET', 'large.bin', false);
    x.overrideMimeType('text/plain; charset=x-user-defined');
    x.send();
    var text = x.responseText, wrong = -1;
    for (var i = 0; i < text.length && wrong < 0; ++i)
      if ((text.charCodeAt(i) & 0xff) !== i % 251) wrong = i;
    window.loaded = {status: x.status, size: text.length, wrong: wrong};
  }, 0); null)");
  EXPECT_EQ(waitFor("window.loaded", std::chrono::minutes(2) * HALVIO_TEST_TIME_FACTOR),
            json({{"status", 200}, {"size", kSize}, {"wrong", -1}}));
}
