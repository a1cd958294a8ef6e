// The desktop window as the operator meets it: the real widgets, clicked
// through QTest, over the agent core with the simulated mAP, the portal
// simulator, the fake RouterOS unit on loopback and, for discovery and the MAC
// bootstrap, fake units in private network namespaces.
//
// The Windows build runs it under wine on a virtual X display, against the
// Windows portal simulator: there the cases that need the fake RouterOS unit,
// network namespaces, POSIX signals, links or Linux's own tools are left out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <optional>
#ifndef _WIN32
#include <signal.h>
#include <string.h>
#include <unistd.h>
#endif

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtSvg/QSvgWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_ui_qt/app.h"
#include "core/crash_log.h"
#include "agent_ui_qt/driver.h"
#include "agent_ui_qt/icons.h"
#include "agent_ui_qt/style.h"
#include "agent_ui_qt/win.h"
#include "agentlib/faults.h"
#include "core/config.h"
#include "agentlib/firewall.h"
#include "agentlib/netif.h"
#include "core/state.h"
#include "core/unit_session.h"
#include "support/env.h"
#include "support/portal_sim_fixture.h"
#include "support/process.h"
#include "support/wait.h"
#ifndef _WIN32
#include "support/fake_mactelnet.h"
#include "support/fake_mndp.h"
#include "support/fake_routeros.h"
#include "support/netns.h"
#include "support/routeros_console.h"
#endif

using namespace ombrix;
using namespace ombrix::ui;
using testsupport::wait_until;
#ifndef _WIN32
using testsupport::joined;
#endif

namespace {

// Lets the window's event loop run until `pred` holds.
template <class P>
bool pump_until(P&& pred, double seconds) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
      },
      seconds, 2);
}
void pump(double seconds) {
  pump_until([] { return false; }, seconds);
}

void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The window's whole content, also what lies below the fold.
// The window as drawn, and on a real display the whole screen as well (what
// the operator sees, the window's place on it included).
void save_shot(QMainWindow* w, const char* name) {
  QDir().mkpath(OMBRIX_SHOT_DIR);
  QCoreApplication::processEvents();
  w->grab().save(QString(OMBRIX_SHOT_DIR) + "/" + name + ".png");
  if (QGuiApplication::platformName() != "offscreen")
    if (QScreen* screen = QGuiApplication::primaryScreen())
      screen->grabWindow(0).save(QString(OMBRIX_SHOT_DIR) + "/" + name + "-screen.png");
}

void reset_state(bool simulate) {
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    STATE = AgentState{};
    STATE.simulate = simulate;
  }
  _V2.ros.store(nullptr);
  BUSY.n.store(0);
}

// The colour at the middle of a widget's left edge, inside its border.
QColor inner_colour(QWidget* w) {
  QImage img = w->grab().toImage();
  return img.pixelColor(14, img.height() / 2);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = testsupport::make_temp_dir("omxwin-");
    testsupport::set_env("TEMP", temp_);
    reset_state(true);
  }
  void TearDown() override {
    // Jobs still running would deliver into the next test's window.
    if (win_) pump_until([this] { return win_->busy.empty(); }, 30);
    win_.reset();
    std::filesystem::remove_all(temp_);
  }

  Win& open(Driver d = real_driver()) {
    if (d.status_every == 5.0) d.status_every = 3600;  // the live pull has a test of its own
    win_ = std::make_unique<Win>(std::move(d));
    win_->show();
    QCoreApplication::processEvents();
    return *win_;
  }
  std::string crash_log() const { return read_file(temp_ + "/OmbrixAgent-crash.log"); }

  std::string temp_;
  std::unique_ptr<Win> win_;
};

// Connects the window to the unit at `ip` (the simulated mAP when simulating).
void connect_unit(Win& w, const QString& ip = "192.168.88.1") {
  w.ip->setText(ip);
  click(w.btn_conn);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("conn"); }, 20));
}

std::string step_state(const char* name) {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  return STATE.step(name)->state;
}

}  // namespace

// ---------------------------------------------------------------- the look

using WindowLook = WindowTest;

TEST_F(WindowLook, InitialWindow) {
  Win& w = open();
  EXPECT_EQ(w.windowTitle(), "Ombrix Agent");
  EXPECT_EQ(w.minimumSize(), QSize(560, 480));
  // 980 x 860 where the screen has room; else the whole window, with a
  // frame's allowance, stays inside the screen's free area.
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  if (avail.width() >= 980 + 16 && avail.height() >= 860 + 40) {
    EXPECT_EQ(w.size(), QSize(980, 860));
  } else {
    EXPECT_TRUE(avail.contains(w.geometry())) << avail.width() << "x" << avail.height();
    EXPECT_LE(w.height(), avail.height() - 40);
  }

  QStringList headings;
  for (QLabel* l : w.findChildren<QLabel*>())
    if (l->objectName() == "secH" && l->parentWidget()->objectName() == "card" &&
        l->parentWidget()->layout()->indexOf(l) == 0)
      headings << l->text();
  EXPECT_EQ(headings, QStringList({"CONNECT TO UNIT", "STEP 1 — CONNECTIVITY (MAP)", "ONBOARD UNIT", "STATUS",
                                   "DIAGNOSTICS"}));

  EXPECT_EQ(w.sub->text(), "connect to a unit to begin");
  EXPECT_EQ(w.chip_ver->text(), QString("v") + AGENT_VERSION);
  EXPECT_EQ(w.ip->text(), "192.168.88.1");
  EXPECT_EQ(w.user->text(), "admin");
  EXPECT_EQ(w.pw->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.mac->placeholderText(), "4C:5E:0C:XX:XX:XX — for units with no IP (layer 2)");
  EXPECT_EQ(w.btn_disc->text(), "Discover units");
  EXPECT_EQ(w.btn_mac->text(), "Connect via MAC");
  EXPECT_EQ(w.btn_conn->objectName(), "go");
  EXPECT_EQ(w.wan_mode->count(), 3);
  EXPECT_EQ(w.wan_mode->currentText(), "Ethernet DHCP");
  EXPECT_EQ(w.wan_ip->placeholderText(), "10.0.5.30/24");
  EXPECT_EQ(w.wan_gw->placeholderText(), "10.0.5.1");
  EXPECT_EQ(w.wf_ssid->placeholderText(), "plant-network");
  EXPECT_EQ(w.wf_pass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.ppp_pass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.lan_sub->text(), "192.168.188.1/24");
  EXPECT_EQ(w.pair->placeholderText(), "XXXX-XXXX");
  EXPECT_EQ(w.pair->maxLength(), 9);
  EXPECT_EQ(w.btn_go->text(), "Pair and provision");
  EXPECT_EQ(w.bar->maximum(), 9);
  EXPECT_EQ(w.bar->value(), 0);
  EXPECT_EQ(w.diag->placeholderText(), "no faults recorded");
  EXPECT_EQ(w.btn_copy->text(), "Copy diagnostics");
  ASSERT_EQ(w.step_rows.size(), 9u);
  for (auto& [name, row] : w.step_rows) {
    EXPECT_DOUBLE_EQ(row.dim->opacity(), 0.4) << name;
    EXPECT_EQ(row.icon->pixmap(Qt::ReturnByValue).toImage(), ICONS["pending"].toImage()) << name;
  }

  // Hidden until something shows them.
  for (QWidget* hidden :
       std::initializer_list<QWidget*>{w.chip_unit, w.banner, w.map_card, w.disc, w.disc_status, w.fw_warn,
                                       w.linkwarn, w.link_row_widget, w.fw_row_widget, w.gate})
    EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();

  // "Ethernet DHCP": the static and PPPoE inputs are off and drawn muted.
  for (QLineEdit* e : {w.wan_ip, w.wan_gw, w.ppp_user, w.ppp_pass}) EXPECT_FALSE(e->isEnabled());
  w.wan_ip->setText("10.0.5.30/24");
  EXPECT_EQ(w.wan_ip->palette().color(QPalette::Disabled, QPalette::Text), QColor(MUTED));
  w.wan_mode->setCurrentIndex(1);
  EXPECT_TRUE(w.wan_ip->isEnabled() && w.wan_gw->isEnabled());
  EXPECT_FALSE(w.ppp_user->isEnabled() || w.ppp_pass->isEnabled());
  w.wan_mode->setCurrentIndex(2);
  EXPECT_FALSE(w.wan_ip->isEnabled() || w.wan_gw->isEnabled());
  EXPECT_TRUE(w.ppp_user->isEnabled() && w.ppp_pass->isEnabled());
  w.wan_mode->setCurrentIndex(0);
  w.wan_ip->clear();

  // The first refresh: nothing connected yet.
  w.refresh();
  EXPECT_EQ(w.val_unit->text(), "not connected");
  EXPECT_EQ(w.val_link->text(), "down");
  EXPECT_EQ(w.val_internet->text(), "no uplink yet");
  EXPECT_EQ(w.val_server->text(), "unreachable");
  EXPECT_TRUE(w.dot_unit->styleSheet().contains(MUTED));
  EXPECT_TRUE(w.dot_link->styleSheet().contains(FAIL));
  EXPECT_TRUE(w.dot_wan->styleSheet().contains(WARN));
  EXPECT_TRUE(w.dot_srv->styleSheet().contains(FAIL));
  EXPECT_EQ(w.det->text(), "");
  EXPECT_TRUE(w.gate->isHidden());
  EXPECT_TRUE(w.pair->isEnabled() && w.btn_go->isEnabled());
  EXPECT_GT(HEARTBEAT.t.load(), now_seconds() - 5);
  // The brand image ships beside the build's programs.
  EXPECT_NE(qobject_cast<QSvgWidget*>(w.brand), nullptr);
  save_shot(&w, "01-initial");

  // At the minimum size the content keeps its own size and scrolls.
  w.resize(560, 480);
  pump(0.05);
  QScrollArea* scroll = w.scroll;
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  // Drawn in the theme's dark colours, not the toolkit's light grey.
  {
    const QImage bar = scroll->verticalScrollBar()->grab().toImage();
    int lightest = 0;
    for (int y = 0; y < bar.height(); ++y)
      for (int x = 0; x < bar.width(); ++x) lightest = std::max(lightest, bar.pixelColor(x, y).lightness());
    EXPECT_LE(lightest, QColor(MUTED).lightness());
  }
  EXPECT_GE(scroll->widget()->height(), scroll->widget()->minimumSizeHint().height());
  // The banner stays in view however far the cards are scrolled.
  w.flash("a bad outcome", "bad");
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  pump(0.05);
  const QRect banner_on_window(w.banner->mapTo(&w, QPoint(0, 0)), w.banner->size());
  EXPECT_TRUE(w.rect().contains(banner_on_window));
  EXPECT_FALSE(scroll->isAncestorOf(w.banner));
}

TEST_F(WindowLook, PlaceholdersFontsAndChipsAsDrawn) {
  Win& w = open();
  // A placeholder is drawn muted, never in the colour of typed text.
  auto brightest = [](QWidget* field) {
    QImage img = field->grab().toImage();
    int best = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 4; x < img.width() - 4; ++x) best = std::max(best, img.pixelColor(x, y).lightness());
    return best;
  };
  const int muted = QColor(MUTED).lightness(), fg = QColor(FG).lightness();
  for (QLineEdit* field : {w.mac, w.pair, w.wf_ssid}) {
    field->clear();
    if (field == w.wf_ssid) w.map_card->show();
    pump(0.02);
    EXPECT_LT(brightest(field), (muted + fg) / 2) << field->placeholderText().toStdString();
  }
  w.mac->setText("4C:5E:0C:12:34:56");
  EXPECT_GT(brightest(w.mac), (muted + fg) / 2);  // typed text, for contrast

  // Fonts: inputs and step names ask for the system's fixed-pitch family,
  // the rest for its text family, and what is drawn is a face the system
  // has, fixed-pitch where asked.
  const QStringList families = QFontDatabase().families();
  const QString mono_family = QString(MONO).remove('\''), ui_family = QString(UI_FONT).remove('\'');
#ifdef _WIN32
  // Every Windows has Consolas; wine has not, and draws in a proportional
  // face where it is missing. The test run under wine (wine_xvfb.sh) has
  // wine answer for it with DejaVu Sans Mono; without that only the window's
  // request can be checked.
  const bool mono_drawn = families.contains(mono_family);
#else
  // The set-up installs DejaVu; without it the window would draw inputs in a
  // proportional face, which is a failure here.
  const bool mono_drawn = true;
#endif
  for (QWidget* mono : std::initializer_list<QWidget*>{w.ip, w.step_rows["connect"].name, w.val_server}) {
    EXPECT_EQ(mono->font().family(), mono_family) << mono->objectName().toStdString();
    const QFontInfo info(mono->font());
    if (mono_drawn) {
      EXPECT_TRUE(info.fixedPitch()) << info.family().toStdString();
    }
  }
  EXPECT_EQ(w.sub->font().family(), ui_family);
  EXPECT_TRUE(families.contains(QFontInfo(w.sub->font()).family()));

  // Chips are pills: the border is drawn along the top, not into the corner.
  for (QLabel* chip : {w.chip_ver, w.chip_unit}) {
    chip->show();
    pump(0.02);
    const QImage img = chip->grab().toImage();
    EXPECT_NE(img.pixelColor(0, 0), QColor(LINE)) << chip->height();
    EXPECT_EQ(img.pixelColor(img.width() / 2, 0), QColor(LINE));
  }
}

TEST_F(WindowLook, BrandImageOrPlaceholder) {
  const QString empty = QString::fromStdString(testsupport::make_temp_dir("omxbrand-"));
  std::unique_ptr<QWidget> none(brand_mark(34, {empty, empty + "/missing"}));
  auto* label = qobject_cast<QLabel*>(none.get());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "OX");
  EXPECT_EQ(label->size(), QSize(34, 34));
  // The placeholder is drawn on the accent gradient, sky at the top left
  // and indigo at the bottom right.
  QImage img = label->grab().toImage();
  auto dist = [](QColor a, const char* b) {
    QColor c(b);
    return std::abs(a.red() - c.red()) + std::abs(a.green() - c.green()) + std::abs(a.blue() - c.blue());
  };
  EXPECT_LT(dist(img.pixelColor(4, 4), ACCENT), 60);
  EXPECT_LT(dist(img.pixelColor(29, 29), ACCENT2), 60);

  QFile::copy(QString(PROJECT_SVG), empty + "/ombrix-icon.svg");
  std::unique_ptr<QWidget> found(brand_mark(34, {empty + "/missing", empty}));
  ASSERT_NE(qobject_cast<QSvgWidget*>(found.get()), nullptr);
  EXPECT_EQ(found->size(), QSize(34, 34));
  std::filesystem::remove_all(empty.toStdString());
}

TEST(WindowIcons, DrawnToTheirCoordinatesAtTwentyPixels) {
  draw_icons();
  const QImage pass = ICONS["pass"].toImage(), fail = ICONS["fail"].toImage(),
               ring = ICONS["pending"].toImage();
  for (const QImage* img : {&pass, &fail, &ring}) {
    ASSERT_EQ(img->size(), QSize(20, 20));
    // Corners and the right/bottom edge outside the disc box stay clear.
    for (QPoint p : {QPoint(0, 0), QPoint(19, 0), QPoint(0, 19), QPoint(19, 19)})
      EXPECT_EQ(img->pixelColor(p).alpha(), 0);
  }
  auto near = [](QColor a, const char* b) {
    QColor c(b);
    return std::abs(a.red() - c.red()) < 40 && std::abs(a.green() - c.green()) < 40 &&
           std::abs(a.blue() - c.blue()) < 40 && a.alpha() > 200;
  };
  // Disc box (1, 1, 17, 17): filled inside, clear at column 19 and row 19.
  EXPECT_TRUE(near(pass.pixelColor(9, 3), OK));
  EXPECT_TRUE(near(pass.pixelColor(12, 14), OK));
  EXPECT_EQ(pass.pixelColor(9, 19).alpha(), 0);
  // Check (6, 10) -> (9, 13) -> (14, 6) in dark ink, pen 2.2.
  for (QPoint p : {QPoint(6, 10), QPoint(9, 13), QPoint(14, 6), QPoint(11, 10)})
    EXPECT_TRUE(near(pass.pixelColor(p), DARKINK)) << p.x() << "," << p.y();
  // Cross (6, 6) -> (13, 13) and (13, 6) -> (6, 13).
  EXPECT_TRUE(near(fail.pixelColor(4, 9), FAIL));
  for (QPoint p : {QPoint(6, 6), QPoint(13, 13), QPoint(13, 6), QPoint(6, 13), QPoint(9, 9)})
    EXPECT_TRUE(near(fail.pixelColor(p), DARKINK)) << p.x() << "," << p.y();
  // Ring box (2, 2, 16, 16), pen 2 in LINE, hollow.
  EXPECT_TRUE(near(ring.pixelColor(10, 2), LINE));
  EXPECT_TRUE(near(ring.pixelColor(2, 10), LINE));
  EXPECT_TRUE(near(ring.pixelColor(18, 10), LINE));
  EXPECT_EQ(ring.pixelColor(10, 10).alpha(), 0);
  EXPECT_EQ(ring.pixelColor(10, 0).alpha(), 0);
}

TEST_F(WindowLook, FlashTakesTheColoursOfEachKind) {
  Win& w = open();
  w.flash("first bad", "bad");
  EXPECT_FALSE(w.banner->isHidden());
  EXPECT_EQ(inner_colour(w.banner).name(), "#3f0d0d");
  w.flash("then good");
  EXPECT_EQ(w.banner->text(), "then good");
  EXPECT_EQ(inner_colour(w.banner).name(), "#052e16");
  w.flash("bad again", "anything but good");
  EXPECT_EQ(inner_colour(w.banner).name(), "#3f0d0d");
  EXPECT_TRUE(w.banner->styleSheet().contains("#fecaca"));
}

// ---------------------------------------------------------------- crash log

using WindowCrash = WindowTest;

TEST_F(WindowCrash, AnErrorInAHandlerIsLoggedAndTheWindowGoesOn) {
  Driver d = real_driver();
  d.fw_allow_command = []() -> std::string { throw std::runtime_error("copy exploded"); };
  Win& w = open(d);
  click(w.btn_fwcopy);
  // An error in an event Qt delivers itself (a timer here) is caught too.
  QTimer::singleShot(0, &w, [] { throw std::logic_error("timer exploded"); });
  pump(0.05);

  const std::string log = crash_log();
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -{50}\nError: "
                                                "std::runtime_error: copy exploded\nRaised at")))
      << log;
  EXPECT_NE(log.find("Error: std::logic_error: timer exploded"), std::string::npos);
#ifndef _WIN32
  // The thrower's own frame, then every thread's stack. (Windows records
  // neither for an error that was caught: the throw is not seen there.)
  EXPECT_NE(log.find("ombrix::ui::Win::on_fw_copy"), std::string::npos) << log;
  EXPECT_NE(log.find("(current thread):"), std::string::npos);
  EXPECT_GE(std::count(log.begin(), log.end(), 'T'), 2);
  EXPECT_NE(log.find("Thread "), std::string::npos);
#endif

  // Still a working window.
  click(w.btn_copy);
  EXPECT_EQ(w.btn_copy->text(), "Copied");
  EXPECT_TRUE(pump_until([&] { return w.btn_copy->text() == "Copy diagnostics"; }, 3));
}

#ifndef _WIN32
// The link is planted the POSIX way; /tmp is where the log is shared.
TEST_F(WindowCrash, ALinkPlantedUnderTheLogsNameIsNotFollowed) {
  // Without TEMP the log lives in the shared /tmp.
  const std::string target = temp_ + "/someone-elses-file";
  std::ofstream(target) << "keep\n";
  ASSERT_EQ(::symlink(target.c_str(), (temp_ + "/OmbrixAgent-crash.log").c_str()), 0);
  Driver d = real_driver();
  d.fw_allow_command = []() -> std::string { throw std::runtime_error("copy exploded"); };
  Win& w = open(d);
  EXPECT_TRUE(w.banner->isHidden());  // the target's text is not read as a crash
  click(w.btn_fwcopy);
  EXPECT_EQ(read_file(target), "keep\n");
}
#endif

TEST_F(WindowCrash, AFailedJobLeavesItsReportWithoutAStamp) {
  Driver d = real_driver();
  d.v2_connect = [](const std::string&, const std::string&, const std::string&) -> Json {
    throw std::runtime_error("worker exploded");
  };
  Win& w = open(d);
  click(w.btn_conn);
  EXPECT_EQ(w.btn_conn->text(), "Connecting…");
  ASSERT_TRUE(pump_until([&] { return w.btn_conn->isEnabled(); }, 10));
  EXPECT_EQ(w.btn_conn->text(), "Connect");
  EXPECT_TRUE(w.banner->isHidden());
  EXPECT_EQ(BUSY.n.load(), 0);
  const std::string log = crash_log();
  EXPECT_EQ(log.rfind("Error: std::runtime_error: worker exploded\nRaised at", 0), 0u) << log;
  EXPECT_EQ(log.find("-----"), std::string::npos);
}

#ifndef _WIN32
// Signals and death tests are POSIX's; Windows' unhandled-exception filter
// is run end to end by tests/windows.
TEST_F(WindowCrash, ANativeFaultWritesItsNameAndTheStacks) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        _install_excepthook();
        std::thread([] { pause(); }).detach();
        usleep(20000);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        _install_excepthook();
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string log = crash_log();
  EXPECT_NE(log.find("Fatal fault: Segmentation fault (SIGSEGV)\nThread "), std::string::npos) << log;
  EXPECT_NE(log.find("Fatal fault: Aborted (SIGABRT)"), std::string::npos);
  // The faulting thread and the sleeping one both answered.
  const size_t seg = log.find("SIGSEGV"), abrt = log.find("SIGABRT");
  const std::string first = log.substr(seg, abrt - seg);
  size_t threads = 0;
  for (size_t p = 0; (p = first.find("\nThread ", p)) != std::string::npos; ++p) ++threads;
  EXPECT_GE(threads, 2u) << first;
  EXPECT_EQ(first.find("(no answer)"), std::string::npos);
}
#endif  // !_WIN32

TEST_F(WindowCrash, TheNoticeComesOncePerCrash) {
  const std::string path = temp_ + "/OmbrixAgent-crash.log";
#ifdef _WIN32
  // Named as an operator types it into Explorer, whatever TEMP holds.
  const std::string shown_path = std::string("%TEMP%\\") + CRASH_LOG_NAME;
#else
  const std::string shown_path = path;  // the log's own path on this system
#endif
  auto notice_shown = [&] {
    auto w = std::make_unique<Win>(real_driver());
    const bool shown = !w->banner->isHidden();
    if (shown) {
      EXPECT_EQ(w->banner->text().toStdString(),
                "The previous run crashed — details are in Diagnostics (and " + shown_path +
                    "). Copy them to support.");
      EXPECT_TRUE(w->diag_lines.last().endsWith(" PREVIOUS RUN CRASHED (see below / crash.log)"));
      EXPECT_TRUE(w->banner->styleSheet().contains("#3f0d0d"));
    } else {
      EXPECT_TRUE(w->diag_lines.isEmpty());
    }
    return shown;
  };
  EXPECT_FALSE(notice_shown());  // no log at all
  // Binary, as the agent writes it: Windows' text mode would add CRs.
  std::ofstream(path, std::ios::binary) << "\n\n  \n";
  EXPECT_FALSE(notice_shown());  // blank lines only
  std::ofstream(path, std::ios::binary | std::ios::app) << "Fatal fault: Segmentation fault (SIGSEGV)\n";
  EXPECT_TRUE(notice_shown());
  EXPECT_FALSE(notice_shown());  // announced already
  std::ofstream(path, std::ios::binary | std::ios::app) << "Error: std::runtime_error: again\n";
  EXPECT_TRUE(notice_shown());
  EXPECT_FALSE(notice_shown());
  // The log was only ever appended to.
  EXPECT_EQ(read_file(path).rfind("\n\n  \nFatal fault", 0), 0u);
}

TEST_F(WindowCrash, CopyHoldsTheLinesAndTheLogsTail) {
  Win& w = open();
  QApplication::clipboard()->setText("stale");
  click(w.btn_copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "");  // nothing recorded, no log text

  w.logdiag("first note");
  w.logdiag("second note");
  ASSERT_EQ(w.diag_lines.size(), 2);
  EXPECT_TRUE(std::regex_match(w.diag_lines[0].toStdString(), std::regex("\\d\\d:\\d\\d:\\d\\d first note")));
  EXPECT_EQ(w.diag->toPlainText(), w.diag_lines.join("\n"));

  std::ofstream log(temp_ + "/OmbrixAgent-crash.log", std::ios::binary);
  for (int i = 1; i <= 100; ++i) log << "line " << i << "\n";
  log.close();
  click(w.btn_copy);
  QStringList got = QApplication::clipboard()->text().split("\n");
  ASSERT_EQ(got.size(), 2 + 1 + 25);
  EXPECT_EQ(got[2], "---- crash.log (tail) ----");
  EXPECT_EQ(got[3], "line 76");
  EXPECT_EQ(got.last(), "line 100");

  std::ofstream(temp_ + "/OmbrixAgent-crash.log", std::ios::binary)
      << "\nonly\nten\nlines\n4\n5\n6\n7\n8\n9\n10\n\n";
  click(w.btn_copy);
  got = QApplication::clipboard()->text().split("\n");
  ASSERT_EQ(got.size(), 2 + 1 + 10);
  EXPECT_EQ(got[3], "only");
}

// ---------------------------------------------------------------- the fall-back to the page

#ifndef _WIN32
// Mount namespaces, /proc and signals: the agent's start as Linux runs it.
namespace {

// Starts the agent with `env` (assignments for env(1), "-u NAME" to unset)
// in a private mount namespace where no app-window browser exists, so the
// page goes to the default-browser opener: a script on PATH that records
// the address it was asked to open.
testsupport::Child start_agent_with(const std::string& dir, const std::vector<std::string>& env,
                                    const std::string& portal_url,
                                    const std::vector<std::string>& hidden = {}) {
  const std::string opener = dir + "/xdg-open";
  // Written whole, then named: the test reads the file as soon as it exists.
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" > " << dir << "/opened.part && mv " << dir
                        << "/opened.part " << dir << "/opened\n";
  ::chmod(opener.c_str(), 0755);
  std::string hide;
  for (const char* b : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (::access(b, F_OK) == 0) hide += std::string("mount --bind /dev/null ") + b + "; ";
  for (const std::string& path : hidden) hide += "mount --bind /dev/null " + path + "; ";
  std::string cmd = hide + "exec /usr/bin/env";
  for (const auto& e : env) cmd += " " + e;
  cmd +=
      " PATH=" + dir + ":/usr/bin:/bin " + OMBRIX_AGENT_BIN + " --port 0 --simulate --portal " + portal_url;
  return testsupport::Child::start(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmd});
}

using WindowFallback = WindowTest;

}  // namespace

TEST_F(WindowFallback, WithoutADisplayTheAgentServesThePageAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace (root)";
  testsupport::PortalSim sim;
  const std::string module = std::filesystem::path(OMBRIX_AGENT_BIN).parent_path() / "ombrix-window.so";
  struct Case {
    std::vector<std::string> env;
    std::string reason;
    bool module_broken = false;
    bool qt_loaded = true;  // whether the agent maps Qt on its way to the page
  } cases[] = {
      {{"-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, "no display", false, false},
      {{"-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=:97"}, "could not connect to display"},
      {{"QT_QPA_PLATFORM=nosuchplatform"}, "nosuchplatform"},
      {{"QT_QPA_PLATFORM=offscreen"}, "the window module cannot be loaded: ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove(temp_ + "/opened");
    testsupport::Child agent =
        start_agent_with(temp_, c.env, sim.url(),
                         c.module_broken ? std::vector<std::string>{module} : std::vector<std::string>{});
    const std::string line = agent.wait_line("serving on", 15);
    ASSERT_NE(line, "") << agent.err();
    const std::string url = line.substr(line.find("http://"));
    // The page is served and opened.
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_EQ(testsupport::http(port, "GET", "/state").status, 200);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(temp_ + "/opened"); }, 5)) << agent.err();
    EXPECT_EQ(read_file(temp_ + "/opened"), url + "\n");
    const std::string err = agent.err();
    EXPECT_NE(err.find("ombrix-agent: desktop window unavailable ("), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("); opening the page instead\n"), std::string::npos) << err;
    // What a wrapper script reads to know which front-end to describe.
    EXPECT_NE(err.find("ombrix-agent: front-end: the page at " + url + " in a browser\n"), std::string::npos)
        << err;
    // Qt is mapped only when the window's module was loaded to try a display.
    const std::string maps = read_file("/proc/" + std::to_string(agent.pid()) + "/maps");
    EXPECT_EQ(maps.find("libQt5Core") != std::string::npos, c.qt_loaded);
    agent.kill_now();
  }
}

TEST(WindowAgent, OpensTheWindowOnADisplayAndEndsOnAnInterrupt) {
  // With a display the window runs in the agent's main thread, loaded from its
  // module, and no page is opened. The service beside it answers GET /state
  // and refuses the rest, naming the window. Ctrl-C in its terminal or a TERM
  // still ends it, with status 0.
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) GTEST_SKIP() << "no display";
  testsupport::PortalSim sim;
  for (int sig : {SIGINT, SIGTERM}) {
    testsupport::Child agent =
        testsupport::Child::start({OMBRIX_AGENT_BIN, "--port", "0", "--simulate", "--portal", sim.url()});
    const std::string line = agent.wait_line("serving on", 15);
    ASSERT_NE(line, "") << agent.err();
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    testsupport::HttpReply r = testsupport::http(port, "GET", "/state", "", {}, 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"agent_version\""), std::string::npos) << r.body;
    for (auto [method, path] : {std::pair{"POST", "/start"}, {"POST", "/connect"}, {"GET", "/"}}) {
      testsupport::HttpReply refused = testsupport::http(port, method, path, "{}", {}, 5);
      EXPECT_EQ(refused.status, 409) << method << " " << path;
      EXPECT_NE(refused.body.find("desktop window"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(agent.err().find("unavailable"), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("ombrix-agent: front-end: the desktop window\n"), std::string::npos)
        << agent.err();
    ::kill(agent.pid(), sig);
    EXPECT_EQ(agent.wait(5), 0) << strsignal(sig) << "\n" << agent.err();
  }
}
#endif  // !_WIN32

// ---------------------------------------------------------------- connecting and running

class WindowRun : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    sim_ =
        std::make_unique<testsupport::PortalSim>(false, std::vector<std::string>{"--pair-code", "ABCD-1234"});
    sim_->use_as_portal();
  }
  std::unique_ptr<testsupport::PortalSim> sim_;
};

TEST_F(WindowRun, SimulatedMapFromConnectToACompletedRun) {
  Win& w = open();
  connect_unit(w);
  EXPECT_EQ(w.chip_unit->text(), "mAP 2nD · setup + onboarding");
  EXPECT_EQ(w.chip_unit->objectName(), "chipWarn");
  EXPECT_FALSE(w.chip_unit->isHidden());
  EXPECT_EQ(w.chip_unit->palette().color(QPalette::WindowText), QColor(WARN));
  EXPECT_FALSE(w.map_card->isHidden());
  EXPECT_EQ(w.sub->text(), "step 1: connectivity — step 2: onboard");
  EXPECT_TRUE(w.banner->text().startsWith("Connected — mAP 2nD (RouterOS 7."))
      << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->styleSheet().contains("#052e16"));
  // Gated until the unit's own uplink has reached the portal.
  EXPECT_FALSE(w.gate->isHidden());
  EXPECT_EQ(
      w.gate->text(),
      "Locked — run Test internet in Step 1 first. The unit must reach 127.0.0.1 through its own uplink.");
  EXPECT_FALSE(w.pair->isEnabled());
  EXPECT_FALSE(w.btn_go->isEnabled());
  EXPECT_TRUE(w.val_unit->text().startsWith("mAP 2nD · v7.")) << w.val_unit->text().toStdString();
  EXPECT_TRUE(w.val_link->text() == "API 192.168.88.1");
  // The cards stay where the operator left them (the clicked button let its
  // focus go rather than pass it down the window), and the banner sits above
  // them, never over them.
  EXPECT_EQ(w.scroll->verticalScrollBar()->value(), 0);
  EXPECT_GE(w.scroll->mapTo(&w, QPoint(0, 0)).y(), w.banner->mapTo(&w, QPoint(0, w.banner->height())).y());
  save_shot(&w, "02-connected-map");

  click(w.btn_test);
  EXPECT_FALSE(w.btn_test->isEnabled());
  EXPECT_EQ(w.btn_test->text(), "Testing…");
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("test"); }, 20));
  EXPECT_EQ(w.btn_test->text(), "Test internet");
  EXPECT_TRUE(w.banner->text().startsWith("Internet OK via unit — ")) << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->text().endsWith(". Onboarding unlocked."));
  // The gate opens at the next tick.
  EXPECT_TRUE(
      pump_until([&] { return w.gate->isHidden() && w.pair->isEnabled() && w.btn_go->isEnabled(); }, 1.2));

  QTest::keyClicks(w.pair, "abcd-1234");
  click(w.btn_go);
  EXPECT_FALSE(w.btn_go->isEnabled());
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("prov"); }, 60));
  EXPECT_TRUE(pump_until([&] { return w.bar->value() == 9; }, 1.2));
  EXPECT_EQ(w.banner->text(), "Provisioning complete — the device is live on the portal.");
  EXPECT_TRUE(w.banner->styleSheet().contains("#052e16"));
  for (auto& [name, row] : w.step_rows) {
    EXPECT_DOUBLE_EQ(row.dim->opacity(), 1.0) << name;
    EXPECT_EQ(row.icon->pixmap(Qt::ReturnByValue).toImage(), ICONS["pass"].toImage()) << name;
  }
  // At the window's full width the steps' details (an allocation, the LAN
  // that was replaced) wrap within the left column: the right-hand cards stay
  // on the window, and nothing scrolls sideways. (On a screen too small for
  // that width the content keeps its size and scrolls, as designed.)
  if (w.width() >= 980) {
    pump(0.05);
    EXPECT_FALSE(w.scroll->horizontalScrollBar()->isVisible());
    for (QWidget* right : {static_cast<QWidget*>(w.val_server), static_cast<QWidget*>(w.btn_copy)})
      EXPECT_TRUE(w.rect().contains(QRect(right->mapTo(&w, QPoint(0, 0)), right->size())));
  }
  save_shot(&w, "04-run-done");
  // Sent upper-cased; shown once; the button stays off for good.
  bool claimed = false;
  for (const Json& r : sim_->requests())
    if (member_text(r, "path").find("claim") != std::string::npos)
      claimed = member_text(r, "body").find("ABCD-1234") != std::string::npos;
  EXPECT_TRUE(claimed);
  w.flash("something else");
  pump(1.2);
  EXPECT_EQ(w.banner->text(), "something else");
  EXPECT_FALSE(w.btn_go->isEnabled());
}

TEST_F(WindowRun, AFailedRunShowsItsStepAndBannerAndTheNextStartClearsTheLadder) {
  sim_->configure(Json{{"routes", {{"pubkey", {{"status", 409}, {"detail", "key already published"}}}}}});
  Win& w = open();
  // A KNOT-less simulated mAP is gated; open the gate as a passed test would.
  connect_unit(w);
  _v2_set(Json{{"net_ok", true}});
  w.refresh();
  w.pair->setText("ABCD-1234");
  click(w.btn_go);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("prov"); }, 60));
  pump_until([] { return false; }, 1.1);
  const StepRow& pk = w.step_rows["publish-key"];
  EXPECT_EQ(pk.icon->pixmap(Qt::ReturnByValue).toImage(), ICONS["fail"].toImage());
  EXPECT_TRUE(pk.detail->styleSheet().contains(FAIL)) << pk.detail->styleSheet().toStdString();
  EXPECT_FALSE(pk.detail->text().isEmpty());
  EXPECT_TRUE(w.step_rows["connect"].detail->styleSheet().contains(MUTED));
  EXPECT_TRUE(w.banner->styleSheet().contains("#3f0d0d"));
  // The failed step's fault, as every other failure is shown, and one line.
  const Json f = ox("OX-303");
  EXPECT_EQ(w.banner->text().toStdString(),
            "OX-303 " + member_text(f, "label") + " — " + member_text(f, "fix"));
  EXPECT_EQ(w.diag_lines.filter("OX-303 ").size(), 1);
  EXPECT_TRUE(w.diag_lines.last().contains("publish-key: ")) << w.diag_lines.last().toStdString();
  EXPECT_TRUE(w.btn_go->isEnabled());  // a failed run may be retried
  save_shot(&w, "05-failure-banner");
  const QString failure = w.banner->text();
  // Another banner gives way to the failure at the next tick.
  w.flash("Connected — something");
  pump(1.1);
  EXPECT_EQ(w.banner->text(), failure);

  // The next start clears the ladder at once, before the claim.
  sim_->configure(Json{{"routes", {{"claim", {{"status", 503}, {"delay_ms", 1500}}}}}});
  click(w.btn_go);
  EXPECT_EQ(step_state("publish-key"), "pending");
  EXPECT_EQ(step_state("connect"), "pending");
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("prov"); }, 30));
}

TEST_F(WindowRun, AFailedClaimShowsItsFaultAndWritesDiagnostics) {
  // The run's raw portal text goes to Diagnostics; the banner shows the fault.
  struct Case {
    const char* name;
    const char* pair;
    Json sim_config;  // null: the portal is gone
    const char* code;
    const char* raw;  // in the diagnostics line
  } cases[] = {
      {"unknown code", "WXYZ-0000", Json::object(), "OX-300", "pair code unknown"},
      {"used code", "ABCD-1234",
       Json{{"routes", {{"claim", {{"status", 410}, {"detail", "pair code expired or already used"}}}}}},
       "OX-301", "pair code expired or already used"},
      {"portal gone", "ABCD-1234", nullptr, "OX-302", "network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state(true);
    if (c.sim_config.is_null())
      sim_.reset();
    else if (!c.sim_config.empty())
      sim_->configure(c.sim_config);
    Win& w = open();
    w.pair->setText(c.pair);
    QTest::keyClick(w.pair, Qt::Key_Return);  // Enter starts the run as the button does
    ASSERT_TRUE(w.busy.count("prov"));
    ASSERT_TRUE(pump_until([&] { return !w.busy.count("prov"); }, 30));
    pump(1.1);
    const Json f = ox(c.code);
    EXPECT_EQ(w.banner->text().toStdString(),
              std::string(c.code) + " " + member_text(f, "label") + " — " + member_text(f, "fix"));
    ASSERT_EQ(w.diag_lines.filter(c.code).size(), 1) << w.diag_lines.join("\n").toStdString();
    EXPECT_TRUE(w.diag_lines.filter(c.code)[0].contains(c.raw)) << w.diag_lines.join("\n").toStdString();
    if (std::string(c.code) == "OX-302") save_shot(&w, "05-failed-claim");
    win_.reset();
  }
}

TEST_F(WindowRun, PairCodeAndGateRefusals) {
  Win& w = open();
  w.pair->setText("ABCD-123");
  click(w.btn_go);
  EXPECT_EQ(w.banner->text(), "enter the full pair code (XXXX-XXXX)");
  EXPECT_TRUE(w.busy.empty());
  // Enter in the connect fields connects.
  w.flash("");
  QTest::keyClick(w.user, Qt::Key_Return);
  EXPECT_EQ(w.btn_conn->text(), "Connecting…");
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("conn"); }, 20));

  connect_unit(w);  // a mAP without a passed test
  w.pair->setText("ABCD-1234");
  w.on_start();  // the button itself is locked; the refusal stands behind it
  const Json f = ox("OX-410");
  EXPECT_EQ(w.banner->text(), QString::fromStdString(member_text(f, "code") + " " + member_text(f, "label") +
                                                     " — " + member_text(f, "fix")));
  EXPECT_TRUE(w.busy.empty());
  EXPECT_EQ(step_state("connect"), "pending");
  // Enter does nothing while the button is locked.
  w.flash("unchanged");
  QTest::keyClick(w.pair, Qt::Key_Return);
  EXPECT_EQ(w.banner->text(), "unchanged");
}

TEST_F(WindowRun, ApplyAndTestNeedAUnit) {
  Win& w = open();
  // The card is hidden with no unit; its buttons are clicked all the same.
  w.map_card->show();
  for (QPushButton* b : {w.btn_wan, w.btn_wifi, w.btn_lan, w.btn_test}) {
    w.flash("");
    click(b);
    EXPECT_EQ(w.banner->text(), "not connected to a unit") << b->text().toStdString();
    EXPECT_TRUE(w.busy.empty());
  }
  for (auto h : {&Win::on_apply_wan, &Win::on_apply_wifi, &Win::on_apply_lan, &Win::on_testnet}) {
    w.flash("");
    (w.*h)();
    EXPECT_EQ(w.banner->text(), "not connected to a unit");
    EXPECT_TRUE(w.busy.empty());
  }
}

#ifndef _WIN32
// The fake RouterOS unit (and network namespaces) are POSIX-only.
TEST_F(WindowRun, ApplyOutcomesGoodAndBadOnAFakeUnit) {
  reset_state(false);
  testsupport::FakeRouterOS unit("map");
  unit.refuse("/ip/address/add", "failure: already have such address");
  Win& w = open();
  connect_unit(w, QString::fromStdString(unit.address()));
  ASSERT_EQ(w.chip_unit->objectName(), "chipWarn") << w.banner->text().toStdString();

  click(w.btn_lan);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("lan"); }, 20));
  EXPECT_TRUE(w.banner->text().startsWith("OX-202 ")) << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->styleSheet().contains("#3f0d0d"));
  EXPECT_TRUE(w.diag_lines.last().contains("OX-202 ")) << w.diag_lines.last().toStdString();
  EXPECT_TRUE(w.diag_lines.last().contains("already have such address"));

  w.wf_ssid->setText("plant-network");
  w.wf_pass->setText("secret-pass");
  click(w.btn_wifi);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("wifi"); }, 20));
  EXPECT_TRUE(w.banner->text().startsWith("WiFi station applied — ")) << w.banner->text().toStdString();
  click(w.btn_wifi);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("wifi"); }, 20));
  EXPECT_EQ(w.banner->text(), "WiFi station already in place");
  w.wf_ssid->setText("plant-network-2");
  click(w.btn_wifi);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("wifi"); }, 20));
  EXPECT_TRUE(w.banner->text().startsWith("WiFi station applied — ")) << w.banner->text().toStdString();
  click(w.btn_wan);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("wan"); }, 20));
  EXPECT_EQ(w.banner->text(), "WAN already in place");  // the factory DHCP client on ether1

  unit.fail_fetch("failure: connection timeout");
  click(w.btn_test);
  ASSERT_TRUE(pump_until([&] { return !w.busy.count("test"); }, 20));
  EXPECT_TRUE(w.banner->text().startsWith("OX-401 no internet through the unit — "))
      << w.banner->text().toStdString();
  EXPECT_TRUE(w.diag_lines.last().contains("OX-401 internet test failed — "));
}

TEST_F(WindowRun, ConnectFailuresAndTheFactorySubnetCheck) {
  reset_state(false);
  if (auto why = testsupport::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // A refused login: banner and line.
  testsupport::FakeRouterOS unit("knot");
  unit.refuse_login();
  {
    Win& w = open();
    connect_unit(w, QString::fromStdString(unit.address()));
    EXPECT_TRUE(w.banner->text().startsWith("OX-102 ")) << w.banner->text().toStdString();
    EXPECT_TRUE(w.diag_lines.last().contains("OX-102 ")) << w.diag_lines.last().toStdString();
    EXPECT_TRUE(w.chip_unit->isHidden());
    EXPECT_TRUE(w.linkwarn->isHidden());
  }
  win_.reset();

  // A unit that never answers times out (OX-103); the notebook's addresses
  // are read in a namespace with or without one on 192.168.88.x.
  testsupport::FakeRouterOS silent("map");
  silent.never_answer();
  testsupport::Netns on("onnet"), off("offnet");
  testsupport::Netns peer("peer");
  testsupport::link_veth(on, "oxa", "192.168.88.50/24", peer, "oxb", "");
  testsupport::link_veth(off, "oxc", "10.9.8.7/24", peer, "oxd", "");
  auto window_in = [](const testsupport::Netns& ns) {
    Driver d = real_driver();
    d.status_every = 3600;
    d.notebook_on_unit_net = [&ns] {
      ns.enter();
      return ombrix::notebook_on_unit_net();
    };
    auto w = std::make_unique<Win>(d);
    w->show();
    return w;
  };
  auto w_on = window_in(on), w_off = window_in(off);
  for (Win* w : {w_on.get(), w_off.get()}) {
    w->ip->setText(QString::fromStdString(silent.address()));
    click(w->btn_conn);
  }
  ASSERT_TRUE(pump_until([&] { return w_on->busy.empty() && w_off->busy.empty(); }, 40));
  for (Win* w : {w_on.get(), w_off.get()})
    EXPECT_TRUE(w->banner->text().startsWith("OX-103 ")) << w->banner->text().toStdString();
  EXPECT_TRUE(w_on->linkwarn->isHidden());
  EXPECT_TRUE(w_on->link_row_widget->isHidden());
  EXPECT_FALSE(w_off->linkwarn->isHidden());
  // No scan ran, so the warning does not say the unit answered one.
  EXPECT_TRUE(w_off->linkwarn->text().startsWith("The unit did not answer, and your notebook has no address"))
      << w_off->linkwarn->text().toStdString();
  EXPECT_FALSE(w_off->link_row_widget->isHidden());
  EXPECT_TRUE(
      w_off->diag_lines.last().endsWith("notebook has no 192.168.88.x address (has: 127.0.0.1, 10.9.8.7)"))
      << w_off->diag_lines.last().toStdString();
}

TEST_F(WindowRun, AnUnrecognisedBoardAndAKnot) {
  reset_state(false);
  testsupport::FakeRouterOS knot("knot");
  testsupport::FakeRouterOS other("map");
  other.set_table("/system/routerboard",
                  Json::array({Json{{"board-name", "hAP ax2"}, {"model", "C52iG-5HaxD2HaxD"}}}));
  Win& w = open();
  connect_unit(w, QString::fromStdString(other.address()));
  EXPECT_TRUE(w.banner->text().endsWith(" — unrecognised board, verify before onboarding"))
      << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->styleSheet().contains("#3f0d0d"));
  EXPECT_EQ(w.chip_unit->objectName(), "chip");
  EXPECT_TRUE(w.map_card->isHidden());
  connect_unit(w, QString::fromStdString(knot.address()));
  EXPECT_EQ(w.chip_unit->text(), "KNOT LTE4 · onboarding");
  EXPECT_EQ(w.chip_unit->objectName(), "chipUnit");
  EXPECT_EQ(w.sub->text(), "onboard this unit");
  EXPECT_TRUE(w.map_card->isHidden());
  EXPECT_TRUE(w.gate->isHidden());
}
#endif  // !_WIN32

TEST_F(WindowRun, TheLiveStatusIsPulledOffTheWindowThreadOneAtATime) {
  std::atomic<int> running{0}, most{0}, pulls{0};
  std::atomic<bool> on_window_thread{false};
  const auto window_thread = std::this_thread::get_id();
  Driver d = real_driver();
  d.status_every = 0.1;
  d.v2_refresh_status = [&] {
    most = std::max(most.load(), ++running);
    if (std::this_thread::get_id() == window_thread) on_window_thread = true;
    ombrix::v2_refresh_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // slower than the period
    --running;
    ++pulls;
  };
  win_ = std::make_unique<Win>(d);
  Win& w = *win_;
  // Before any unit the pull probes the portal alone, so SERVER is right at once.
  ASSERT_TRUE(pump_until([&] { return pulls.load() >= 1; }, 5));
  EXPECT_TRUE(pump_until([&] { return w.dot_srv->styleSheet().contains(OK); }, 2));
  EXPECT_TRUE(w.val_server->text().startsWith("127.0.0.1 ")) << w.val_server->text().toStdString();
  connect_unit(w);
  ASSERT_TRUE(pump_until([&] { return pulls.load() >= 3; }, 10));
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(on_window_thread.load());
  pump(1.1);
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    EXPECT_TRUE(STATE.status_snapshot.has_value());
  }
  EXPECT_TRUE(w.val_server->text().startsWith("127.0.0.1 ")) << w.val_server->text().toStdString();
  EXPECT_TRUE(w.val_server->text().endsWith("ms"));
  EXPECT_TRUE(w.dot_srv->styleSheet().contains(OK));
  w.status_timer->stop();
  pump_until([&] { return running.load() == 0; }, 5);
}

#ifndef _WIN32
// The unit goes away for 20 s (a reboot, a pulled cable) and comes back at
// its address: the window's status refresh keeps trying while it is away and
// shows it connected again without a click.
TEST_F(WindowRun, AUnitAwayFor20SecondsComesBackWithoutAClick) {
  reset_state(false);
  std::optional<testsupport::FakeRouterOS> unit(std::in_place, "map");
  const std::string ip = unit->address();
  Driver d = real_driver();
  d.status_every = 0.5;
  Win& w = open(d);
  connect_unit(w, QString::fromStdString(ip));
  ASSERT_EQ(w.val_link->text(), "API " + QString::fromStdString(ip));

  unit.reset();
  ASSERT_TRUE(pump_until([&] { return w.val_link->text() == "down"; }, 10));
  pump(20);
  EXPECT_EQ(w.val_link->text(), "down");
  unit.emplace("map", ip);
  EXPECT_TRUE(pump_until([&] { return w.val_link->text() == "API " + QString::fromStdString(ip); }, 15))
      << w.val_link->text().toStdString();
  EXPECT_GE(unit->connections(), 1);
  w.status_timer->stop();
  ombrix::wait_for_unit_reopen();
}
#endif  // !_WIN32

TEST_F(WindowRun, RefreshDetailLineAndDots) {
  Win& w = open();
  struct Case {
    Json unit_info, snapshot;
    std::string det;
  } cases[] = {
      {Json{{"board_name", "RBmAP2nD"}, {"uptime", "1h2m"}, {"cpu_load", 0}}, nullptr,
       "uptime 1h2m  ·  cpu 0%"},
      {Json{{"board_name", "RBmAP2nD"}, {"cpu_load", ""}}, nullptr, ""},
      {Json{{"board_name", "x"}},
       Json{{"lte", {{"interfaces", Json::array({Json{{"name", "lte1"}}})}, {"info", Json::object()}}}},
       "lte present "},
      {Json{{"board_name", "x"}, {"uptime", "5m"}},
       Json{{"lte",
             {{"interfaces", Json::array({Json{{"name", "lte1"}}})},
              {"info", {{"operator", "Op"}, {"rsrp", -95}}}}},
            {"wifi", {{"stations", Json::array({Json{{"ssid", "plant"}, {"signal", "-61"}}})}}}},
       "uptime 5m  ·  lte Op -95  ·  wifi plant -61"},
  };
  for (const Case& c : cases) {
    _v2_set(Json{{"unit_info", c.unit_info}, {"status_snapshot", c.snapshot}});
    w.refresh();
    EXPECT_EQ(w.det->text().toStdString(), c.det);
  }
  _v2_set(Json{
      {"status_snapshot", Json{{"wan", {{"dhcp_clients", Json::array({Json{{"status", "searching"}}})}}}}}});
  w.refresh();
  EXPECT_EQ(w.val_internet->text(), "no uplink yet");
  _v2_set(
      Json{{"status_snapshot", Json{{"wan", {{"dhcp_clients", Json::array({Json{{"status", "bound"}}})}}}}}});
  w.refresh();
  EXPECT_EQ(w.val_internet->text(), "uplink active");
  EXPECT_TRUE(w.dot_wan->styleSheet().contains(OK));
  EXPECT_EQ(w.val_unit->text(), "x · v?");
  // An active step: the empty ring on an undimmed row.
  _step("firmware", "active");
  w.refresh();
  EXPECT_DOUBLE_EQ(w.step_rows["firmware"].dim->opacity(), 1.0);
  EXPECT_EQ(w.step_rows["firmware"].icon->pixmap(Qt::ReturnByValue).toImage(), ICONS["pending"].toImage());
  EXPECT_DOUBLE_EQ(w.step_rows["connect"].dim->opacity(), 0.45);
  // A step that failed and then passes goes back to the muted detail.
  _step("verify", "fail", "route missing");
  w.refresh();
  EXPECT_TRUE(w.step_rows["verify"].detail->styleSheet().contains(FAIL));
  _step("verify", "pass", "all present");
  w.refresh();
  EXPECT_TRUE(w.step_rows["verify"].detail->styleSheet().contains(MUTED));
  EXPECT_EQ(w.step_rows["verify"].detail->text(), "all present");
  _set("failed", std::nullopt, "");
  w.refresh();
  EXPECT_EQ(w.banner->text(), "Provisioning failed — see the ladder");
}

// ---------------------------------------------------------------- discovery

// Discovery and the MAC bootstrap run against fake units in network
// namespaces, and the connect after them against the fake RouterOS unit:
// Linux only, to the end of the file's tests.
#ifndef _WIN32
namespace {

std::string announcement(const std::string& mac, const std::string& identity, const std::string& ipv4) {
  testsupport::UnitAnnouncement u;
  u.mac = mac;
  u.identity = identity;
  u.ipv4 = ipv4;
  return testsupport::routeros_719_announcement(u);
}

class WindowDiscovery : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (auto why = testsupport::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    agent_ = std::make_unique<testsupport::Netns>("wdisca");
    units_ = std::make_unique<testsupport::Netns>("wdiscu");
    testsupport::link_veth(*agent_, "oxagent", "10.78.0.1/24", *units_, "oxunits", "10.78.0.2/24");
  }
  // The window whose scans run in the agent's namespace, shortened to 2.5 s.
  Win& open_in_ns(Driver d = real_driver()) {
    const testsupport::Netns* ns = agent_.get();
    d.mndp_discover = [ns](double, bool probe, const FoundCallback& f) {
      ns->enter();
      return ombrix::mndp_discover(2.5, probe, f);
    };
    return open(d);
  }
  std::unique_ptr<testsupport::Netns> agent_, units_;
};

}  // namespace

TEST_F(WindowDiscovery, RowsAppearAsUnitsAnswerAndAPickFillsTheFields) {
  testsupport::FakeUnitConfig cfg;
  // A named unit with an address, and one with neither name nor address.
  // A four-byte header (seq 7), then only the MAC, version and board.
  std::string l2 = std::string("\0\0\0\x07", 4) +
                   testsupport::tlv(1, testsupport::mac_bytes("0A:00:00:00:00:02")) +
                   testsupport::tlv(7, "7.19.1 (stable)") + testsupport::tlv(12, "RBmAP2nD");
  cfg.datagrams = {{announcement("0A:00:00:00:00:01", "bench-map", "192.168.88.1"), "10.78.0.2"},
                   {l2, "10.78.0.2"}};
  testsupport::FakeMndpUnit unit(*units_, cfg);
  ASSERT_TRUE(unit.ready()) << unit.error();
  Win& w = open_in_ns();
  QWidget* left = w.btn_conn->parentWidget();  // the left column's first card
  QWidget* right = w.diag->parentWidget();
  pump(0.05);
  const int left_w = left->width(), right_w = right->width();
  EXPECT_NEAR(double(left_w) / right_w, 1.5, 0.1);
  const auto t0 = std::chrono::steady_clock::now();
  click(w.btn_disc);
  EXPECT_FALSE(w.btn_disc->isEnabled());
  EXPECT_EQ(w.btn_disc->text(), "Scanning… 8s");
  EXPECT_EQ(w.disc_status->text(),
            "scanning the network for MikroTik neighbors… units appear as they answer");
  EXPECT_FALSE(w.disc->isHidden());
  click(w.btn_disc);  // ignored while scanning
  ASSERT_TRUE(pump_until([&] { return w.disc->count() >= 1; }, 2));
  EXPECT_LT(testsupport::seconds_since(t0), 1.0);  // listed at once, long before the scan ends
  EXPECT_TRUE(w.busy.count("disc"));
  EXPECT_TRUE(w.disc_status->text().endsWith(" unit(s) found — still scanning…"));
  pump_until([&] { return w.disc->count() == 2; }, 2);
  // The columns keep their split while the scan runs (a scroll bar may
  // have come, so the widths themselves may give a little).
  EXPECT_NEAR(double(left->width()) / right->width(), double(left_w) / right_w, 0.03);
  // A selected row keeps both of its lines.
  w.disc->setCurrentRow(0);
  pump(0.05);
  const int row_h = w.disc->visualItemRect(w.disc->item(0)).height();
  EXPECT_GE(row_h, 2 * w.disc->fontMetrics().height());
  EXPECT_EQ(row_h, w.disc->visualItemRect(w.disc->item(1)).height());
  // Drawn as two lines, not cut to one: two bands of text in the row.
  {
    const QImage img = w.disc->viewport()->grab().toImage();
    const QRect r = w.disc->visualItemRect(w.disc->item(0)).adjusted(6, 3, -6, -3);
    int bands = 0;
    bool in_text = false;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      bool text = false;
      for (int x = r.left(); x <= r.right() && !text; ++x) text = img.pixelColor(x, y).lightness() > 110;
      if (text && !in_text) ++bands;
      in_text = text;
    }
    EXPECT_EQ(bands, 2);
  }
  save_shot(&w, "03-discovery-rows");
  ASSERT_TRUE(pump_until([&] { return w.btn_disc->isEnabled(); }, 10));
  ASSERT_EQ(w.disc->count(), 2);
  EXPECT_EQ(w.disc->item(0)->text(),
            "bench-map\nRBmAP2nD · 7.19.1 (stable)    0A:00:00:00:00:01    192.168.88.1");
  EXPECT_EQ(w.disc->item(1)->text(),
            "0A:00:00:00:00:02\nRBmAP2nD · 7.19.1 (stable)    0A:00:00:00:00:02    L2 only");
  EXPECT_EQ(w.disc_status->text(), "scan complete — 2 unit(s). Click one to select it.");
  EXPECT_TRUE(w.diag_lines.last().endsWith(" discovery: 2 unit(s) found"));
  EXPECT_TRUE(w.fw_warn->isHidden());
  EXPECT_EQ(w.btn_disc->text(), "Discover units");

  w.ip->setText("10.1.1.1");
  QTest::mouseClick(w.disc->viewport(), Qt::LeftButton, {}, w.disc->visualItemRect(w.disc->item(1)).center());
  EXPECT_EQ(w.mac->text(), "0A:00:00:00:00:02");
  EXPECT_EQ(w.ip->text(), "10.1.1.1");
  EXPECT_EQ(w.banner->text(), "No IP on this unit — use Connect via MAC to bootstrap it.");
  QTest::mouseClick(w.disc->viewport(), Qt::LeftButton, {}, w.disc->visualItemRect(w.disc->item(0)).center());
  EXPECT_EQ(w.ip->text(), "192.168.88.1");
  EXPECT_EQ(w.mac->text(), "0A:00:00:00:00:01");
}

TEST_F(WindowDiscovery, NothingFoundTellsWhyInThreeWays) {
  // 1: another program holds the port.
  {
    const int held = testsupport::run_in(*agent_, [] { return testsupport::bind_udp(5678, false); });
    ASSERT_GE(held, 0);
    Win& w = open_in_ns();
    click(w.btn_disc);
    ASSERT_TRUE(pump_until([&] { return w.btn_disc->isEnabled(); }, 15));
    ::close(held);
    EXPECT_TRUE(
        w.disc_status->text().startsWith("scan complete — no MikroTik units answered.  (port 5678 is in use"))
        << w.disc_status->text().toStdString();
    EXPECT_TRUE(w.fw_warn->text().startsWith("Another program (almost certainly WinBox)"));
    EXPECT_FALSE(w.fw_warn->isHidden());
    EXPECT_TRUE(w.fw_row_widget->isHidden());
    EXPECT_TRUE(w.diag_lines.last().contains(" discovery: port 5678 is in use"));
    win_.reset();
  }
  // 2: the firewall is on (read from netsh on Windows; given here).
  {
    Driver d = real_driver();
    d.windows_firewall_state = [] { return Json{{"checked", true}, {"profiles_on", {"Domain", "Private"}}}; };
    std::atomic<int> elevations{0};
    d.request_fw_allow = [&] {
      ++elevations;
      return Json{{"ok", false}, {"error", "the prompt was declined"}};
    };
    Win& w = open_in_ns(d);
    click(w.btn_disc);
    ASSERT_TRUE(pump_until([&] { return w.btn_disc->isEnabled(); }, 15));
    EXPECT_EQ(w.disc_status->text(), "scan complete — no MikroTik units answered.");
    EXPECT_TRUE(
        w.fw_warn->text().startsWith("Windows Firewall is ON (Domain, Private) and no units answered"));
    EXPECT_FALSE(w.fw_row_widget->isHidden());
    EXPECT_TRUE(w.diag_lines.last().endsWith(" discovery empty + firewall ON — likely blocked"));
    click(w.btn_fwallow);
    ASSERT_TRUE(pump_until([&] { return w.busy.empty(); }, 5));
    EXPECT_EQ(elevations.load(), 1);
    EXPECT_EQ(
        w.banner->text(),
        "Could not elevate: the prompt was declined — copy the command and run it in an admin terminal.");
    click(w.btn_fwcopy);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), ombrix::fw_allow_command());
    EXPECT_EQ(w.btn_fwcopy->text(), "Copied");
    EXPECT_TRUE(pump_until([&] { return w.btn_fwcopy->text() == "Copy netsh command"; }, 2));
    win_.reset();
  }
  // 3: nothing to go on.
  {
    Win& w = open_in_ns();
    click(w.btn_disc);
    ASSERT_TRUE(pump_until([&] { return w.btn_disc->isEnabled(); }, 15));
    EXPECT_EQ(w.disc_status->text(), "scan complete — no MikroTik units answered.");
    EXPECT_TRUE(w.fw_warn->text().startsWith("No units answered. Check: the unit has power"));
    EXPECT_TRUE(w.fw_warn->text().endsWith("You can still connect by IP or MAC above."));
    EXPECT_TRUE(w.diag_lines.last().endsWith(" discovery empty — no firewall clue; cabling?"));
  }
}

// ---------------------------------------------------------------- Connect via MAC

TEST_F(WindowRun, ConnectViaMacShowsTheBootstrapOutcome) {
  // The bootstrap itself is agentlib's (tested there); the window's part is
  // what it sends and shows. A stand-in returns the bootstrap's two record
  // shapes; the connect that follows is real, to a fake unit on loopback.
  reset_state(false);
  testsupport::FakeRouterOS unit("map");
  std::vector<std::string> calls;
  Driver d = real_driver();
  d.mac_bootstrap = [&](const std::string& mac, const std::string& user, const std::string& pw,
                        const std::string& peer) {
    calls.push_back(mac + "|" + user + "|" + pw + "|" + peer);
    if (calls.size() == 1) {
      Json f = ox("OX-105", "no answer from 0A:00:00:00:00:09");
      Json r = f;
      r["fault"] = f;
      return r;
    }
    return Json{{"ok", true}, {"ip", unit.address()}, {"board", "RBmAP2nD"}, {"unit", "map"}};
  };
  Win& w = open(d);
  w.mac->setText("0A:00:00:0");
  click(w.btn_mac);
  EXPECT_EQ(w.banner->text(), "enter the unit's MAC address first");
  EXPECT_TRUE(calls.empty());

  w.mac->setText(" 0a:00:00:00:00:09 ");
  w.pw->setText("pw");
  w.disc->addItem("row");
  w.disc->item(0)->setData(Qt::UserRole,
                           QVariant::fromValue(Json{{"mac", "0A:00:00:00:00:09"}, {"ipv4", "10.0.0.9"}}));
  click(w.btn_mac);
  EXPECT_EQ(w.btn_mac->text(), "Bootstrapping…");
  ASSERT_TRUE(pump_until([&] { return w.btn_mac->isEnabled(); }, 10));
  EXPECT_EQ(calls.at(0), "0a:00:00:00:00:09|admin|pw|10.0.0.9");
  const Json f = ox("OX-105");
  EXPECT_EQ(w.banner->text().toStdString(),
            "OX-105 " + member_text(f, "label") + " — no answer from 0A:00:00:00:00:09");
  EXPECT_TRUE(w.diag_lines.last().contains("OX-105 "));

  w.pw->setText("");
  click(w.btn_mac);
  ASSERT_TRUE(pump_until([&] { return w.btn_mac->isEnabled(); }, 10));
  EXPECT_EQ(w.btn_mac->text(), "Connect via MAC");
  EXPECT_EQ(w.ip->text().toStdString(), unit.address());
  EXPECT_TRUE(
      w.banner->text().endsWith(QString::fromStdString(" (bootstrapped via MAC → " + unit.address() + ")")))
      << w.banner->text().toStdString();
  EXPECT_EQ(w.chip_unit->objectName(), "chipWarn");
  save_shot(&w, "06-mac-bootstrap-done");
}

namespace {

// A notebook namespace and a unit namespace joined by one cable. The unit
// runs MAC-Telnet with a factory-fresh RouterOS console and a DHCP server on
// the cable; like a real unit, its API answers at its address there only
// once the console has switched the service on.
class WindowMacOnTheWire : public WindowRun {
 protected:
  void SetUp() override {
    WindowRun::SetUp();
    if (auto why = testsupport::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    notebook_ = std::make_unique<testsupport::Netns>("wmacnb");
    unit_ns_ = std::make_unique<testsupport::Netns>("wmacunit");
    testsupport::link_veth(*notebook_, "eth0", "10.79.3.1/24", *unit_ns_, "ether1", "10.79.3.2/24");
    notebook_->ip("route add default dev eth0");
    unit_ns_->ip("route add default dev ether1");

    testsupport::ConsoleUnit cu;
    cu.ether1_lease = "10.79.3.2/24";
    console_ = std::make_unique<testsupport::RouterOsConsole>(cu);
    testsupport::FakeUnitOptions opts;
    opts.mac = unit_ns_->mac_of("ether1");
    console_->attach(opts);
    // Runs on the unit's own thread, inside its namespace.
    opts.console_input = [this, typed = opts.console_input](const std::string& bytes) {
      auto steps = typed(bytes);
      std::lock_guard<std::mutex> g(api_lock_);
      if (!api_ && console_->state().api_enabled)
        api_ = std::make_unique<testsupport::FakeRouterOS>("map", "10.79.3.2");
      return steps;
    };
    unit_ = std::make_unique<testsupport::FakeMacTelnetUnit>(std::move(opts));
    unit_->start(*unit_ns_);
  }
  void TearDown() override {
    // The window's jobs talk to the unit: they end before it goes.
    if (win_) pump_until([this] { return win_->busy.empty(); }, 30);
    win_.reset();
    unit_.reset();
    api_.reset();
    unit_ns_.reset();
    notebook_.reset();
    WindowRun::TearDown();
  }
  int api_connections() {
    std::lock_guard<std::mutex> g(api_lock_);
    return api_ ? api_->connections() : 0;
  }

  std::unique_ptr<testsupport::Netns> notebook_, unit_ns_;
  std::unique_ptr<testsupport::RouterOsConsole> console_;
  std::unique_ptr<testsupport::FakeMacTelnetUnit> unit_;
  std::mutex api_lock_;
  std::unique_ptr<testsupport::FakeRouterOS> api_;
};

}  // namespace

TEST_F(WindowMacOnTheWire, AFactoryFreshUnitIsBootstrappedAndConnected) {
  reset_state(false);
  Driver d = real_driver();
  // The job's thread (the bootstrap, then the connect to the address found)
  // runs on the notebook's side of the cable.
  const testsupport::Netns* nb = notebook_.get();
  d.mac_bootstrap = [nb, boot = d.mac_bootstrap](const std::string& mac, const std::string& user,
                                                 const std::string& pw, const std::string& peer) {
    nb->enter();
    return boot(mac, user, pw, peer);
  };
  Win& w = open(d);
  ASSERT_EQ(w.pw->text(), "");  // as the unit ships
  w.mac->setText(QString::fromStdString(unit_ns_->mac_of("ether1")).toUpper());
  click(w.btn_mac);
  EXPECT_EQ(w.btn_mac->text(), "Bootstrapping…");
  ASSERT_TRUE(pump_until([&] { return w.btn_mac->isEnabled(); }, 60));

  // What the window shows: as after a normal connect, to the address found.
  EXPECT_EQ(w.btn_mac->text(), "Connect via MAC");
  EXPECT_EQ(w.ip->text().toStdString(), "10.79.3.2");
  EXPECT_TRUE(w.banner->text().startsWith("Connected — mAP 2nD (RouterOS 7."))
      << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->text().endsWith(" (bootstrapped via MAC → 10.79.3.2)"))
      << w.banner->text().toStdString();
  EXPECT_TRUE(w.banner->styleSheet().contains("#052e16"));
  EXPECT_EQ(w.chip_unit->text().toStdString(), "mAP 2nD · setup + onboarding");
  EXPECT_EQ(w.chip_unit->objectName(), "chipWarn");
  EXPECT_FALSE(w.chip_unit->isHidden());
  EXPECT_FALSE(w.map_card->isHidden());
  EXPECT_EQ(w.sub->text(), "step 1: connectivity — step 2: onboard");
  EXPECT_FALSE(w.gate->isHidden());  // a mAP stays gated until its internet test
  EXPECT_EQ(w.val_link->text().toStdString(), "API 10.79.3.2");
  EXPECT_GE(api_connections(), 1);
  save_shot(&w, "07-mac-bootstrap-real");

  // What the unit's console went through: the licence question, the forced
  // password change left with Ctrl-C, then the bootstrap's lines, in order.
  ASSERT_TRUE(wait_until([&] { return unit_->seen().end_seen; }, 2.0));  // the session was closed
  const auto seen = unit_->seen();
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  EXPECT_EQ(seen.console_payloads, testsupport::factory_bootstrap_typing()) << joined(seen.console_payloads);
  const auto st = console_->state();
  EXPECT_TRUE(st.refusals.empty()) << joined(st.refusals);
  EXPECT_TRUE(st.licence_answered);
  EXPECT_FALSE(st.password_changed);
  for (const auto& typed : st.typed_in_dialog) EXPECT_EQ(typed, "");  // nothing typed as a password
  EXPECT_TRUE(st.api_enabled);
  EXPECT_EQ(st.dhcp_clients, std::vector<std::string>{"ether1"});
}
#endif  // !_WIN32

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // The window probes the portal from its first second; until a test puts
  // the simulator there, that is a loopback port where nothing listens.
  ombrix::set_base_url("http://127.0.0.1:9");
  static int qargc = 1;
  App app(qargc, argv);
  draw_icons();
  return RUN_ALL_TESTS();
}
