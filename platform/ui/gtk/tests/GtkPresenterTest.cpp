// The share sheet of a real GTK window (run under Xvfb). Launches go to a RecordingLauncher; the
// desktop's application chooser is the real one, over desktop files of the test's own folder.
#include "platform/ui/gtk/GtkPresenter.h"

#include "platform/ui/RecordingLauncher.h"
#include "platform/ui/gtk/testing/WindowTesting.h"

#include <platform/Log.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace platform::ui::gtk {
namespace {

namespace fs = std::filesystem;
using Kind = ShareItem::Kind;
using namespace testing;

// The texts of the labels directly inside the box, in order (the buttons sit deeper).
std::vector<std::string> labels(GtkWidget* box) {
  // Only direct children are looked at, so a label nested in another container is not reported.
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_LABEL(l->data)) out.push_back(gtk_label_get_text(GTK_LABEL(l->data)));
  // Frees the list alone; the labels still belong to the box.
  g_list_free(children);
  return out;
}

// Each test gets its own window, launcher and presenter; the desktop data folder is shared by the
// suite. A test puts a sheet up with present(), presses a button with click(), and then reads the
// answer the completion left in `outcome`.
class GtkPresenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The chooser also reads desktop files from here (set before GIO first looks). Only this one
    // handles its scheme.
    data = new platform::testing::TempDir("halvio-ui-data");
    // The folder has to exist before the streams below open their files: an ofstream creates no
    // directories and would fail without a word.
    fs::create_directories(data->path() / "applications");
    std::ofstream(data->path() / "applications" / "halvio-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Halvio Test Viewer\nExec=/bin/false %u\n"
           "MimeType=x-scheme-handler/halviotest;\n";
    // GIO learns which applications handle a type from this index, as update-desktop-database
    // writes it.
    std::ofstream(data->path() / "applications" / "mimeinfo.cache")
        << "[MIME Cache]\nx-scheme-handler/halviotest=halvio-test-viewer.desktop;\n";
    // The 1 replaces a value already in the environment, so the user's own data folder is not read
    // in place of this one.
    setenv("XDG_DATA_HOME", data->path().c_str(), 1);
    gtk_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // Held by pointer so that the folder object lives exactly from suite set-up to here, not until
    // static destruction.
    delete data;
    data = nullptr;
  }

  void SetUp() override {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    GtkWidget* content = gtk_label_new("window content");
    gtk_container_add(GTK_CONTAINER(window), content);
    gtk_widget_show_all(window);
    // The presenter is handed the content widget, not the window; the first test checks that the
    // dialog still ends up transient for the window around it.
    presenter = std::make_unique<GtkPresenter>(content, launcher);
  }

  void TearDown() override {
    // The presenter goes first, and explicitly: destroying it completes a sheet that is still up,
    // and that completion writes to `outcome`. As a later member, `outcome` would already be gone
    // if this were left to the fixture's destructor. A null window means the test destroyed it
    // itself.
    presenter.reset();
    if (window) gtk_widget_destroy(window);
    // Lets events left over from the destroyed window run before the next test makes its own.
    pumpFor(std::chrono::milliseconds(20));
  }

  // Presents the request; the outcome lands in `outcome`.
  void present(ShareRequest request) {
    // Cleared first, so that the "ran twice" check in the completion counts this sheet only.
    outcome.reset();
    // The completion can also run while the presenter is being destroyed. unique_ptr::reset
    // empties the pointer before it deletes, so `presenter` is null then and has to be tested
    // before it is used.
    presenter->presentShareSheet(std::move(request), [this](const ShareOutcome& o) {
      EXPECT_FALSE(outcome) << "completion ran twice";
      EXPECT_FALSE(presenter && presenter->isPresenting()) << "still presenting when the completion runs";
      outcome = o;
    });
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(presenter->isPresenting());
    // Runs the main loop until the dialog is on screen, which the drawing check and the clicks
    // rely on.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(presenter->shareDialog()); }));
  }

  // Looked up afresh on each call, since every sheet has a dialog of its own. Call it only while a
  // sheet is up: shareDialog() is null afterwards.
  GtkWidget* button(const char* name) { return findByName(presenter->shareDialog(), name); }

  void click(const char* name) {
    GtkWidget* b = button(name);
    ASSERT_TRUE(b) << name;
    // gtk_button_clicked emits the signal even on an insensitive button, so what a user could not
    // press has to be caught here.
    ASSERT_TRUE(gtk_widget_is_sensitive(b)) << name;
    gtk_button_clicked(GTK_BUTTON(b));
    pumpFor(std::chrono::milliseconds(10));
  }

  static inline platform::testing::TempDir* data = nullptr;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  GtkWidget* window = nullptr;
  std::unique_ptr<GtkPresenter> presenter;
  std::optional<ShareOutcome> outcome;
};

// One text and two URLs. The file URL holds an encoded space, which tells apart the places that
// show a decoded path from those that pass the URI on untouched.
const ShareRequest kMixed{{{Kind::Text, "Look at this"}, {Kind::Url, "https://example.com/a?b=1"},
                           {Kind::Url, "file:///tmp/halvio%20notes.txt"}},
                          "Weekly notes"};

TEST_F(GtkPresenterTest, TheSheetShowsOverTheWindowWithTheItemsAndIsDrawn) {
  present(kMixed);
  GtkWidget* dialog = presenter->shareDialog();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Weekly notes");
  auto texts = labels(gtk_dialog_get_content_area(GTK_DIALOG(dialog)));
  // The subject comes first, then the items in order. The web URL is shown as it is, the file URL
  // as a path with %20 decoded to a space.
  EXPECT_EQ(texts, (std::vector<std::string>{"Weekly notes", "Look at this", "https://example.com/a?b=1",
                                             "/tmp/halvio notes.txt"}));
  // Drawn: a blank dialog has one or two colours, text and buttons give many.
  EXPECT_TRUE(drawsMoreColoursThan(dialog, 8));
  for (const char* name : {kShareCopyButton, kShareOpenButton, kShareOpenWithButton, kShareEmailButton, kShareCancelButton})
    EXPECT_TRUE(button(name) && gtk_widget_is_sensitive(button(name))) << name;
  click(kShareCancelButton);
}

TEST_F(GtkPresenterTest, EachActivityEndsTheSheetWithItsAnswer) {
  struct Case {
    const char* name;
    const char* button;
    std::optional<std::string> failure;  // what the launcher reports
    ShareOutcome expected;
    // RecordingLauncher does not record a launch it refuses, so the failing rows expect an empty
    // list although a launch was asked for.
    std::vector<RecordingLauncher::Launch> launches;
  };
  // Comes from mailtoURI itself, so the e-mail row checks that the sheet hands over this URI, not
  // how it is encoded. It begins "mailto:?subject=Weekly%20notes&body=Look%20at%20this%0D%0A".
  std::string mail = mailtoURI(kMixed);
  // The default application takes one URI per call, so "open" gives two launches with an empty
  // application id, and the text item gives none.
  const Case cases[] = {
      {"open", kShareOpenButton, std::nullopt, ShareOutcome::done(kActivityOpenInDefaultApplication),
       {{"", {"https://example.com/a?b=1"}}, {"", {"file:///tmp/halvio%20notes.txt"}}}},
      {"e-mail", kShareEmailButton, std::nullopt, ShareOutcome::done(kActivitySendByEmail), {{"", {mail}}}},
      {"open that fails", kShareOpenButton, "no handler for https", ShareOutcome::failed("no handler for https"), {}},
      {"e-mail that fails", kShareEmailButton, "no mail client", ShareOutcome::failed("no mail client"), {}},
      {"cancel", kShareCancelButton, std::nullopt, ShareOutcome::cancelled(), {}},
  };
  for (const auto& c : cases) {
    // A new launcher for each row keeps launches and failures of earlier rows out of this one. The
    // presenter stays the same, so the loop also shows it can present again after each kind of
    // ending.
    launcher = std::make_shared<RecordingLauncher>();
    launcher->failWith(c.failure);
    presenter->setLauncher(launcher);
    present(kMixed);
    click(c.button);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->completed, c.expected.completed) << c.name;
    EXPECT_EQ(outcome->activityType, c.expected.activityType) << c.name;
    EXPECT_EQ(outcome->error, c.expected.error) << c.name;
    EXPECT_EQ(launcher->launches(), c.launches) << c.name;
    EXPECT_FALSE(presenter->isPresenting()) << c.name;
    EXPECT_EQ(presenter->shareDialog(), nullptr) << c.name;
  }
}

TEST_F(GtkPresenterTest, CopyPutsTheItemsOnTheClipboardAsTextAndURIs) {
  present(kMixed);
  click(kShareCopyButton);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->completed);
  EXPECT_EQ(outcome->activityType, kActivityCopyToClipboard);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Runs the main loop until the clipboard answers; the returned string is ours to free.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_TRUE(text);
  // Every item is in the text, URLs included, joined by a bare line feed. The subject is not an
  // item and stays out.
  EXPECT_STREQ(text, "Look at this\nhttps://example.com/a?b=1\nfile:///tmp/halvio%20notes.txt");
  g_free(text);
  gchar** uris = gtk_clipboard_wait_for_uris(clipboard);
  ASSERT_TRUE(uris);
  // Copies the strings, so the array can be freed before the comparison.
  std::vector<std::string> got(uris, uris + g_strv_length(uris));
  g_strfreev(uris);
  EXPECT_EQ(got, (std::vector<std::string>{"https://example.com/a?b=1", "file:///tmp/halvio%20notes.txt"}));
  EXPECT_TRUE(launcher->launches().empty());
}

TEST_F(GtkPresenterTest, TextAloneCannotBeOpenedButCanBeCopiedOrMailed) {
  // With no URL item there is nothing to open, and with no subject the title falls back to
  // "Share".
  present(ShareRequest{{{Kind::Text, ""}}, std::nullopt});
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(presenter->shareDialog())), "Share");
  EXPECT_FALSE(gtk_widget_is_sensitive(button(kShareOpenButton)));
  EXPECT_FALSE(gtk_widget_is_sensitive(button(kShareOpenWithButton)));
  EXPECT_TRUE(gtk_widget_is_sensitive(button(kShareCopyButton)));
  click(kShareEmailButton);
  ASSERT_TRUE(outcome);
  // Without a subject the body follows the question mark directly, and the empty text leaves it
  // empty.
  EXPECT_EQ(launcher->launches(), (std::vector<RecordingLauncher::Launch>{{"", {"mailto:?body="}}}));
}

TEST_F(GtkPresenterTest, OpenWithAsksTheDesktopsChooserAndBackingOutReturnsToTheSheet) {
  // The text between the two URLs must neither decide the chooser's type nor reach the
  // application.
  ShareRequest request{{{Kind::Url, "halviotest://item/1"}, {Kind::Text, "note"}, {Kind::Url, "halviotest://item/2"}},
                       std::nullopt};
  present(request);
  click(kShareOpenWithButton);
  GtkWidget* chooser = presenter->applicationChooser();
  ASSERT_TRUE(chooser);
  EXPECT_TRUE(GTK_IS_APP_CHOOSER_DIALOG(chooser));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(presenter->shareDialog()));
  g_autofree gchar* contentType = gtk_app_chooser_get_content_type(GTK_APP_CHOOSER(chooser));  // ours to free
  // Desktops register a URI scheme under this type; the suite's mimeinfo.cache lists the test
  // application under the same key.
  EXPECT_STREQ(contentType, "x-scheme-handler/halviotest");

  // Backing out of the chooser leaves the sheet up and unanswered.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  pumpFor(std::chrono::milliseconds(10));
  EXPECT_EQ(presenter->applicationChooser(), nullptr);
  EXPECT_TRUE(presenter->isPresenting());
  EXPECT_FALSE(outcome);

  // Choosing the one application that handles the scheme opens every URL item with it.
  click(kShareOpenWithButton);
  // The first chooser is gone, so its pointer must not be used again.
  chooser = presenter->applicationChooser();
  ASSERT_TRUE(chooser);
  // The chooser may report its selection only after some turns of the main loop. Each query
  // returns a new reference, which is dropped at once because only its presence matters.
  ASSERT_TRUE(pumpUntil([&] {
    GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(chooser));
    if (app) g_object_unref(app);
    return app != nullptr;
  })) << "the chooser offered no application";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_OK);
  pumpFor(std::chrono::milliseconds(10));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->completed);
  EXPECT_EQ(outcome->activityType, kActivityOpenWithApplication);
  // Unlike the default application, a chosen one gets all the URIs in a single launch.
  EXPECT_EQ(launcher->launches(), (std::vector<RecordingLauncher::Launch>{
                                      {"halvio-test-viewer.desktop", {"halviotest://item/1", "halviotest://item/2"}}}));
  EXPECT_FALSE(presenter->isPresenting());
}

// A launcher that cannot work at all: it throws.
class ThrowingLauncher : public Launcher {
 public:
  // Throws where RecordingLauncher::failWith would return a description, so the error takes the
  // exception path through the sheet.
  std::optional<std::string> openWithDefaultApplication(const std::string&) override {
    throw std::runtime_error("the launcher broke");
  }
  std::optional<std::string> openWithApplication(const std::string&, const std::vector<std::string>&) override {
    throw std::runtime_error("the launcher broke");
  }
};

// What an activity throws inside the dialog's handler ends the sheet with its text; the window
// goes on and the next sheet works.
TEST_F(GtkPresenterTest, AnActivityThatThrowsFailsTheSheetWithItsText) {
  // The new presenter is built before the assignment destroys the old one, so both briefly share
  // the window's content widget.
  presenter = std::make_unique<GtkPresenter>(gtk_bin_get_child(GTK_BIN(window)), std::make_shared<ThrowingLauncher>());
  // Has to exist before the click, or the line logged by the handler would be missed.
  platform::log::Capture capture;
  present(kMixed);
  click(kShareOpenButton);
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->error, std::optional<std::string>("the launcher broke"));
  EXPECT_FALSE(presenter->isPresenting());
  EXPECT_TRUE(capture.contains("the share sheet's response handler threw: the launcher broke"));
  present(kMixed);
  // Copying does not go through the launcher, so it can succeed while the launcher still throws.
  click(kShareCopyButton);
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_TRUE(outcome->completed);
}

TEST_F(GtkPresenterTest, ClosingTheWindowOrThePresenterDismissesTheSheet) {
  present(kMixed);
  gtk_widget_destroy(window);
  // Keeps TearDown from destroying the window a second time.
  window = nullptr;
  pumpFor(std::chrono::milliseconds(10));
  ASSERT_TRUE(outcome);
  // Neither completed nor an error is how ShareOutcome says the sheet was dismissed.
  EXPECT_FALSE(outcome->completed);
  EXPECT_FALSE(outcome->error);
  EXPECT_FALSE(presenter->isPresenting());

  std::optional<ShareOutcome> last;
  // Not through present(), which would run the main loop until the dialog is mapped; here the
  // presenter goes away at once.
  presenter->presentShareSheet(kMixed, [&](const ShareOutcome& o) { last = o; });
  presenter.reset();
  // Nothing pumps the main loop in between, so the completion must have run inside the presenter's
  // destruction.
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->completed);
}

}  // namespace
}  // namespace platform::ui::gtk
