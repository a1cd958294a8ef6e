#include "agent_ui_qt/win.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTime>
#include <algorithm>
#include <mutex>

#include "core/crash_log.h"
#include "agent_ui_qt/icons.h"
#include "agent_ui_qt/style.h"
#include "agentlib/faults.h"
#include "core/config.h"
#include "core/state.h"
#include "core/text.h"
#include "core/unit_session.h"

namespace ombrix::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }
QString member(const Json& obj, const char* key) { return q(member_text(obj, key)); }

// Sets only what differs: a style sheet change re-polishes the widget, which
// is the costly part of a refresh.
void set_text(QLabel* l, const QString& t) {
  if (l->text() != t) l->setText(t);
}
void set_style(QWidget* w, const QString& css) {
  if (w->styleSheet() != css) w->setStyleSheet(css);
}
void set_visible(QWidget* w, bool on) {
  if (w->isHidden() == on) w->setVisible(on);
}

// Style sheets cannot space letters, so the 1.4 px of the "secH" look is set
// on the label's font, which the sheet's font rules leave in place.
QLabel* sec_label(const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName("secH");
  QFont f = l->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  l->setFont(f);
  return l;
}

QLabel* caption(const QString& text) { return sec_label(text); }

QLabel* wrapping(const QString& object, const QString& text = "") {
  auto* l = new QLabel(text);
  l->setObjectName(object);
  l->setWordWrap(true);
  return l;
}

QPushButton* button(const QString& text, const QString& object = "") {
  auto* b = new QPushButton(text);
  if (!object.isEmpty()) b->setObjectName(object);
  return b;
}

// The style sheet gives a placeholder the colour of typed text, so on the
// dark inputs an empty field reads as filled in. The muted colour is put back
// into the widget's palette whenever the sheet has set the palette anew (at
// every polish, which a sheet of the widget's own also brings).
class MutedPlaceholder : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Polish || e->type() == QEvent::PaletteChange) apply(static_cast<QWidget*>(o));
    return false;
  }
  static void apply(QWidget* w) {
    QPalette p = w->palette();
    const QColor muted(MUTED);
    if (p.color(QPalette::Active, QPalette::PlaceholderText) == muted &&
        p.color(QPalette::Disabled, QPalette::PlaceholderText) == muted)
      return;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      p.setColor(group, QPalette::PlaceholderText, muted);
    w->setPalette(p);
  }
};

void mute_placeholder(QWidget* w) {
  static MutedPlaceholder* filter = new MutedPlaceholder(qApp);
  w->installEventFilter(filter);
  MutedPlaceholder::apply(w);
}

QLineEdit* input(const QString& text, const QString& placeholder = "", bool masked = false) {
  auto* e = new QLineEdit(text);
  if (!placeholder.isEmpty()) {
    e->setPlaceholderText(placeholder);
    mute_placeholder(e);
  }
  if (masked) e->setEchoMode(QLineEdit::Password);
  return e;
}

// A chip's rounded ends need its height to be twice their 11 px radius: the
// style sheet draws square corners for a radius above half the height, and
// stretched taller the chip reads as a box.
QLabel* chip(const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName("chip");
  l->setFixedHeight(22);
  return l;
}

// A row of buttons at the left of a card, as one widget to show and hide.
QWidget* button_row(std::initializer_list<QPushButton*> buttons) {
  auto* w = new QWidget;
  w->setObjectName("row");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  for (QPushButton* b : buttons) row->addWidget(b);
  row->addStretch();
  return w;
}

// Where the crash log is, as the operator would look for it.
QString crash_log_shown() {
#ifdef _WIN32
  return "%TEMP%\\" + QString(CRASH_LOG_NAME);
#else
  return q(CRASH_LOG());
#endif
}

bool has_any(const std::string& text, std::initializer_list<const char*> words) {
  const std::string t = lower(text);
  for (const char* w : words)
    if (t.find(w) != std::string::npos) return true;
  return false;
}

// A fault record where the table has none for the case.
Json fault_of(const char* code, const char* label, const std::string& detail) {
  return Json{{"code", code}, {"label", label}, {"fix", ""}, {"detail", detail}};
}

// The fault behind a failed run, from what the run left in the state: its
// status says where it stopped, its error (or the failed step) what went
// wrong. The run itself keeps to its texts; the window shows them the way it
// shows every other failure, as a fault code, label and fix.
Json run_fault(const AgentState& st) {
  const std::string& error = st.error;
  if (st.status == "claim failed") {
    if (error.rfind("network error", 0) == 0) return ox("OX-302", error);
    if (has_any(error, {"expired", "already used"})) return ox("OX-301", error);
    if (has_any(error, {"pair code", "unknown"})) return ox("OX-300", error);
    return fault_of("OX-3xx", "Claim refused by the portal", error);
  }
  if (st.status == "provisioning failed") {
    static const std::map<std::string, const char*> step_codes = {
        {"firmware", "OX-200"}, {"apply-config", "OX-202"}, {"verify", "OX-202"}, {"publish-key", "OX-303"}};
    for (size_t i = 0; i < STEPS.size(); ++i) {
      if (st.steps[i].state != "fail") continue;
      const std::string step(STEPS[i]);
      const std::string detail = step + ": " + text_of(st.steps[i].detail);
      if (auto it = step_codes.find(step); it != step_codes.end()) return ox(it->second, detail);
      return fault_of("OX-2xx", "Provisioning step failed", detail);
    }
    return fault_of("OX-2xx", "Provisioning failed", error);
  }
  // Crashed: most often the unit's connection gave way under the run.
  if (has_any(error, {"login", "timed out", "refus", "connection", "auth", "password"}))
    return ox(classify_connect_error(error), error);
  return fault_of("OX-2xx", "Provisioning crashed", error);
}

const QString LINKWARN_FIX =
    " Fix: click below (UAC prompt adds 192.168.88.50/24 as a secondary address — removable later, existing "
    "config untouched), or set a static 192.168.88.50/24 on the ethernet adapter manually.";
// A failed connect on a notebook without a factory-subnet address: after a
// scan that heard units, and with no such scan behind it.
const QString LINKWARN_DISCOVERED =
    "The unit answers discovery but your notebook has no address on the RouterOS factory subnet "
    "192.168.88.x." +
    LINKWARN_FIX;
const QString LINKWARN_UNSCANNED =
    "The unit did not answer, and your notebook has no address on the RouterOS factory subnet 192.168.88.x, "
    "where a unit fresh from the factory answers." +
    LINKWARN_FIX;

// Enables or disables in place. A focused widget that is disabled hands its
// focus on to the next input, which the scroll area then scrolls into view:
// the cards would jump under the operator's pointer whenever a clicked button
// waits for its job or the gate locks the pair code. The focus is let go
// instead.
void set_enabled(QWidget* w, bool on) {
  if (w->isEnabled() == on) return;
  if (!on && w->window()->focusWidget() == w) w->clearFocus();
  w->setEnabled(on);
}
void hold(QPushButton* b) { set_enabled(b, false); }

// Lowers a count shared with the workers, never below zero.
void busy_down() {
  int n = BUSY.n.load();
  while (n > 0 && !BUSY.n.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace

std::pair<QFrame*, QVBoxLayout*> _card(const QString& title) {
  auto* frame = new QFrame;
  frame->setObjectName("card");
  auto* lay = new QVBoxLayout(frame);
  lay->setContentsMargins(16, 12, 16, 14);
  lay->addWidget(sec_label(title.toUpper()));
  return {frame, lay};
}

void Win::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    log_window_error();
  }
}

Win::Win(Driver driver, QWidget* parent) : QMainWindow(parent), d_(std::move(driver)) {
  register_job_types();
#ifdef _WIN32
  *d_.owner = reinterpret_cast<void*>(winId());
#endif
  setWindowTitle("Ombrix Agent");
  setMinimumSize(560, 480);
  _build();
  fit_to_screen();
  timer = new QTimer(this);
  timer->setInterval(1000);
  connect(timer, &QTimer::timeout, this, [this] { guarded([this] { refresh(); }); });
  timer->start();
  status_timer = new QTimer(this);
  status_timer->setInterval(static_cast<int>(d_.status_every * 1000));
  connect(status_timer, &QTimer::timeout, this, [this] { guarded([this] { pull_status(); }); });
  status_timer->start();
  // The first probe of the portal as soon as the window is up, not while it
  // is being drawn for the first time: loading the HTTP library and the
  // request would compete with the first paint.
  QTimer::singleShot(300, this, [this] { guarded([this] { pull_status(); }); });
}

void Win::_build() {
  // The header and the banner stay in place above the cards, which scroll:
  // a banner is then in view whatever card the operator is working in, the
  // one under "Pair and provision" at the bottom included.
  auto* central = new QWidget;
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* top = new QVBoxLayout;
  top->setContentsMargins(18, 14, 18, 0);
  top->setSpacing(12);
  top->addLayout(_build_header());
  banner = wrapping("banner");
  banner->hide();
  top->addWidget(banner);
  outer->addLayout(top);

  auto* root_widget = new QWidget;
  root_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* root = new QVBoxLayout(root_widget);
  root->setContentsMargins(18, 12, 18, 14);
  root->setSpacing(12);
  scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(root_widget);
  outer->addWidget(scroll, 1);
  setCentralWidget(central);

  // Two columns sharing the width 3 : 2, each a stack of cards.
  auto* body = new QHBoxLayout;
  body->setSpacing(12);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->setSpacing(12);
  right->setSpacing(12);
  body->addLayout(left, 3);
  body->addLayout(right, 2);
  root->addLayout(body);
  left->addWidget(_build_connect_card());
  left->addWidget(_build_map_card());
  left->addWidget(_build_onboard_card());
  right->addWidget(_build_status_card());
  right->addWidget(_build_diagnostics_card());
  // The stretches take all spare height, so no card grows past its content.
  left->addStretch(1);
  right->addStretch(1);

  previous_crash_check();
  _connect();
  on_wan_mode();
}

QHBoxLayout* Win::_build_header() {
  auto* header = new QHBoxLayout;
  brand = brand_mark(34);
  header->addWidget(brand);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(0);
  auto* h1 = new QLabel("Ombrix Agent");
  h1->setObjectName("h1");
  sub = new QLabel("connect to a unit to begin");
  sub->setObjectName("sub");
  titles->addWidget(h1);
  titles->addWidget(sub);
  header->addLayout(titles);
  header->addStretch();
  chip_unit = chip("");
  chip_unit->hide();
  chip_ver = chip(QString("v") + AGENT_VERSION);
  header->addWidget(chip_unit, 0, Qt::AlignVCenter);
  header->addWidget(chip_ver, 0, Qt::AlignVCenter);
  return header;
}

QFrame* Win::_build_connect_card() {
  auto [card, lay] = _card("Connect to unit");
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  ip = input("192.168.88.1");
  user = input("admin");
  pw = input("", "", true);
  grid->addWidget(caption("UNIT IP"), 0, 0);
  grid->addWidget(caption("USER"), 0, 1);
  grid->addWidget(caption("PASSWORD"), 0, 2);
  grid->addWidget(ip, 1, 0);
  grid->addWidget(user, 1, 1);
  grid->addWidget(pw, 1, 2);
  lay->addLayout(grid);
  mac = input("", "4C:5E:0C:XX:XX:XX — for units with no IP (layer 2)");
  lay->addWidget(mac);
  auto* row = new QHBoxLayout;
  btn_disc = button("Discover units");
  btn_mac = button("Connect via MAC");
  btn_conn = button("Connect", "go");
  row->addWidget(btn_disc);
  row->addWidget(btn_mac);
  row->addStretch();
  row->addWidget(btn_conn);
  lay->addLayout(row);
  disc = new QListWidget;
  disc->setObjectName("disc");
  disc->hide();
  lay->addWidget(disc);
  disc_status = wrapping("sub");
  disc_status->hide();
  lay->addWidget(disc_status);
  fw_warn = wrapping("banner");
  fw_warn->hide();
  lay->addWidget(fw_warn);
  linkwarn = wrapping("banner", LINKWARN_DISCOVERED);
  linkwarn->hide();
  lay->addWidget(linkwarn);
  btn_fixlink = button("Fix notebook link (UAC)");
  link_row_widget = button_row({btn_fixlink});
  link_row_widget->hide();
  lay->addWidget(link_row_widget);
  btn_fwallow = button("Allow discovery (UAC prompt)");
  btn_fwcopy = button("Copy netsh command");
  fw_row_widget = button_row({btn_fwallow, btn_fwcopy});
  fw_row_widget->hide();
  lay->addWidget(fw_row_widget);
  return card;
}

QFrame* Win::_build_map_card() {
  auto [card, lay] = _card("Step 1 — Connectivity (mAP)");
  map_card = card;
  auto* g1 = new QGridLayout;
  g1->setHorizontalSpacing(10);
  g1->setVerticalSpacing(8);
  wan_mode = new QComboBox;
  wan_mode->addItems({"Ethernet DHCP", "Static IP", "PPPoE"});
  wan_mode->setCurrentIndex(0);
  wan_ip = input("", "10.0.5.30/24");
  wan_gw = input("", "10.0.5.1");
  g1->addWidget(caption("WAN MODE"), 0, 0);
  g1->addWidget(caption("STATIC IP"), 0, 1);
  g1->addWidget(caption("GATEWAY"), 0, 2);
  g1->addWidget(wan_mode, 1, 0);
  g1->addWidget(wan_ip, 1, 1);
  g1->addWidget(wan_gw, 1, 2);
  // The PPPoE credentials sit under the WAN mode they belong to.
  ppp_user = input("", "PPPoE user name");
  ppp_pass = input("", "PPPoE password", true);
  g1->addWidget(caption("PPPOE USER"), 2, 1);
  g1->addWidget(caption("PPPOE PASSWORD"), 2, 2);
  g1->addWidget(ppp_user, 3, 1);
  g1->addWidget(ppp_pass, 3, 2);
  lay->addLayout(g1);
  auto* g2 = new QGridLayout;
  g2->setHorizontalSpacing(10);
  wf_ssid = input("", "plant-network");
  wf_pass = input("", "", true);
  lan_sub = input("192.168.188.1/24");
  g2->addWidget(caption("WIFI SSID"), 0, 0);
  g2->addWidget(caption("WIFI PASSWORD"), 0, 1);
  g2->addWidget(caption("LAN SUBNET"), 0, 2);
  g2->addWidget(wf_ssid, 1, 0);
  g2->addWidget(wf_pass, 1, 1);
  g2->addWidget(lan_sub, 1, 2);
  lay->addLayout(g2);
  auto* row = new QHBoxLayout;
  btn_wan = button("Apply WAN");
  btn_wifi = button("Apply WiFi (station)");
  btn_lan = button("Apply LAN");
  btn_test = button("Test internet");
  row->addWidget(btn_wan);
  row->addWidget(btn_wifi);
  row->addWidget(btn_lan);
  row->addWidget(btn_test);
  row->addStretch();
  lay->addLayout(row);
  map_card->hide();
  return card;
}

QFrame* Win::_build_onboard_card() {
  auto [card, lay] = _card("Onboard unit");
  gate = wrapping("banner");
  gate->setStyleSheet(gate_style());
  gate->hide();
  lay->addWidget(gate);
  lay->addWidget(caption("PAIR CODE (FROM THE PORTAL)"));
  pair = input("", "XXXX-XXXX");
  pair->setMaxLength(9);
  // The style sheet's input size would override a size set on the font, so
  // the 12 pt goes through the widget's own sheet; the letter spacing,
  // which style sheets cannot express, stays on the font.
  QFont pf = pair->font();
  pf.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  pf.setPointSize(12);
  pair->setFont(pf);
  pair->setStyleSheet("font-size: 12pt;");
  lay->addWidget(pair);
  btn_go = button("Pair and provision", "go");
  lay->addWidget(btn_go);
  bar = new QProgressBar;
  bar->setRange(0, 9);
  bar->setValue(0);
  bar->setTextVisible(false);
  lay->addWidget(bar);
  for (std::string_view name : STEPS) lay->addWidget(_build_step_row(std::string(name)));
  return card;
}

QWidget* Win::_build_step_row(const std::string& name) {
  auto* container = new QWidget;
  container->setObjectName("row");
  auto* row = new QHBoxLayout(container);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(ICONS["pending"]);
  auto* label = new QLabel(q(name));
  label->setStyleSheet(mono_style(nullptr, 12));
  auto* detail = new QLabel;
  detail->setStyleSheet(mono_style(MUTED, 10.5));
  // A long detail (an allocation, an error) wraps within the column: held to
  // its width on one line it widened the left column past its share, and the
  // status and diagnostics cards went off the window's right edge.
  detail->setWordWrap(true);
  detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(icon);
  row->addWidget(label);
  row->addSpacing(6);
  row->addWidget(detail, 1);
  auto* dim = new QGraphicsOpacityEffect(container);
  dim->setOpacity(0.4);
  container->setGraphicsEffect(dim);
  step_rows[name] = StepRow{icon, label, detail, container, dim, "pending"};
  return container;
}

QFrame* Win::_build_status_card() {
  auto [card, lay] = _card("Status");
  auto* grid = new QGridLayout;
  auto add = [&](int r, const QString& cap, QLabel*& dot, QLabel*& val) {
    dot = new QLabel("●");
    dot->setStyleSheet(QString("color: %1;").arg(MUTED));
    val = new QLabel("—");
    val->setStyleSheet(mono_style(nullptr, 11));
    grid->addWidget(caption(cap), r, 0);
    grid->addWidget(dot, r, 1);
    grid->addWidget(val, r, 2);
  };
  add(0, "UNIT", dot_unit, val_unit);
  add(1, "LINK", dot_link, val_link);
  add(2, "INTERNET", dot_wan, val_internet);
  add(3, "SERVER", dot_srv, val_server);
  grid->setColumnStretch(2, 1);
  lay->addLayout(grid);
  det = new QLabel;
  det->setWordWrap(true);
  det->setStyleSheet(mono_style(MUTED, 10.5));
  lay->addWidget(det);
  return card;
}

QFrame* Win::_build_diagnostics_card() {
  auto [card, lay] = _card("Diagnostics");
  diag = new QPlainTextEdit;
  diag->setReadOnly(true);
  diag->setMaximumHeight(220);
  diag->setPlaceholderText("no faults recorded");
  mute_placeholder(diag);
  lay->addWidget(diag);
  btn_copy = button("Copy diagnostics");
  lay->addWidget(btn_copy);
  return card;
}

// 980 x 860 where the screen has that room; on a smaller screen (a
// 1366 x 768 notebook has no 860 px to give) the space it has, less the
// frame the window manager adds, so the whole window is on screen.
void Win::fit_to_screen() {
  QSize want(980, 860);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    resize(want);
    return;
  }
  const QRect avail = screen->availableGeometry();
  const int frame_w = 16, frame_h = 40;
  want = want.boundedTo(QSize(avail.width() - frame_w, avail.height() - frame_h)).expandedTo(minimumSize());
  resize(want);
  move(avail.x() + std::max(0, (avail.width() - frame_w - want.width()) / 2),
       avail.y() + std::max(0, (avail.height() - frame_h - want.height()) / 2));
}

void Win::_connect() {
  auto on = [this](QPushButton* b, void (Win::*handler)()) {
    connect(b, &QPushButton::clicked, this,
            [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  on(btn_conn, &Win::on_connect);
  on(btn_mac, &Win::on_mac_connect);
  on(btn_disc, &Win::on_discover);
  on(btn_wan, &Win::on_apply_wan);
  on(btn_wifi, &Win::on_apply_wifi);
  on(btn_lan, &Win::on_apply_lan);
  on(btn_test, &Win::on_testnet);
  on(btn_go, &Win::on_start);
  on(btn_copy, &Win::on_copy);
  on(btn_fwallow, &Win::on_fw_allow);
  on(btn_fixlink, &Win::on_fix_link);
  on(btn_fwcopy, &Win::on_fw_copy);
  connect(wan_mode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this](int) { guarded([this] { on_wan_mode(); }); });
  connect(disc, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* row) { guarded([this, row] { on_pick_unit(row); }); });
  // Enter does what the field's button does, when that button may be pressed.
  auto enter = [this](QLineEdit* field, QPushButton* b, void (Win::*handler)()) {
    connect(field, &QLineEdit::returnPressed, this, [this, b, handler] {
      guarded([this, b, handler] {
        if (b->isEnabled()) (this->*handler)();
      });
    });
  };
  for (QLineEdit* field : {ip, user, pw}) enter(field, btn_conn, &Win::on_connect);
  enter(mac, btn_mac, &Win::on_mac_connect);
  enter(pair, btn_go, &Win::on_start);
}

// ---- Banner and diagnostics ----

void Win::flash(const QString& text, const QString& kind) {
  set_text(banner, text);
  set_style(banner, banner_style(kind == "good" ? BANNER_GOOD : BANNER_BAD));
  if (banner->isHidden()) banner->show();
}

void Win::logdiag(const QString& line) {
  diag_lines.append(QTime::currentTime().toString("HH:mm:ss") + " " + line);
  diag->setPlainText(diag_lines.join("\n"));
}

void Win::previous_crash_check() {
  std::string text;
  if (!read_crash_log(text) || !crash_unannounced(text)) return;
  logdiag("PREVIOUS RUN CRASHED (see below / crash.log)");
  flash("The previous run crashed — details are in Diagnostics (and " + crash_log_shown() +
            "). Copy them to support.",
        "bad");
  mark_crash_announced();
}

void Win::on_copy() {
  QStringList out = diag_lines;
  std::string text;
  if (read_crash_log(text)) {
    const std::string tail = tail_lines(text, 25);
    if (!tail.empty()) {
      out << "---- crash.log (tail) ----";
      out << q(tail);
    }
  }
  QApplication::clipboard()->setText(out.join("\n"));
  btn_copy->setText("Copied");
  QTimer::singleShot(1200, btn_copy, [b = btn_copy] { b->setText("Copy diagnostics"); });
}

// ---- Once a second ----

void Win::set_dot(QLabel* dot, QLabel* val, bool ok, const QString& text, bool bad_when_false, bool warn) {
  const char* color = ok ? OK : bad_when_false ? FAIL : warn ? WARN : MUTED;
  set_style(dot, QString("color: %1; font-size: 12px;").arg(color));
  set_text(dot, "●");
  set_text(val, text);
}

void Win::refresh() {
  HEARTBEAT.t.store(now_seconds());
  const AgentState st = state_copy();

  const bool gated = member_text(st.unit_info, "unit") == "map" && !st.net_ok;
  set_visible(gate, gated);
  set_enabled(pair, !gated);
  set_enabled(btn_go, !gated && !busy.count("prov") && st.phase != "done");
  if (gated)
    set_text(gate, "Locked — run Test internet in Step 1 first. The unit must reach " + q(portal_host()) +
                       " through its own uplink.");

  int count = 0;
  for (size_t i = 0; i < STEPS.size(); ++i) {
    StepRow& row = step_rows[std::string(STEPS[i])];
    const StepRecord& rec = st.steps[i];
    const std::string& state = rec.state.empty() ? std::string("pending") : rec.state;
    const std::string icon = ICONS.count(state) ? state : "pending";
    if (row.shown != icon) {
      row.icon->setPixmap(ICONS[icon]);
      row.shown = icon;
    }
    set_text(row.detail, q(text_of(rec.detail)));
    set_style(row.detail, mono_style(state == "fail" ? FAIL : MUTED, 10.5));
    const double opacity = state == "pending" ? 0.45 : 1.0;
    if (row.dim->opacity() != opacity) row.dim->setOpacity(opacity);
    if (state == "pass" || state == "fail") ++count;
  }
  if (bar->value() != count) bar->setValue(count);

  const std::string board = member_text(st.unit_info, "board_name");
  const std::string version = member_text(st.unit_info, "version");
  set_dot(dot_unit, val_unit, !board.empty(),
          board.empty() ? "not connected" : q(board) + " · v" + (version.empty() ? "?" : q(version)));
  const bool linked = is_true(st.conn, "connected");
  set_dot(dot_link, val_link, linked, linked ? "API " + member(st.conn, "ip") : "down", true);

  bool uplink = false;
  const Json empty = Json::object();
  const Json& snap = st.status_snapshot && st.status_snapshot->is_object() ? *st.status_snapshot : empty;
  if (snap.contains("wan") && snap["wan"].is_object()) {
    const Json& wan = snap["wan"];
    if (wan.contains("dhcp_clients") && wan["dhcp_clients"].is_array())
      for (const Json& c : wan["dhcp_clients"])
        if (member_text(c, "status") == "bound") uplink = true;
    if (wan.contains("addresses") && wan["addresses"].is_array() && !wan["addresses"].empty()) uplink = true;
  }
  set_dot(dot_wan, val_internet, uplink, uplink ? "uplink active" : "no uplink yet", false, true);
  const bool server = st.server_ok.value_or(false);
  set_dot(dot_srv, val_server, server,
          server ? q(portal_host()) + " " + (st.server_ms ? QString::number(*st.server_ms) : QString()) + "ms"
                 : "unreachable",
          true);

  QStringList parts;
  if (const std::string up = member_text(st.unit_info, "uptime"); !up.empty()) parts << "uptime " + q(up);
  if (st.unit_info.is_object() && st.unit_info.contains("cpu_load")) {
    const std::string cpu = text_of(st.unit_info["cpu_load"]);
    if (!cpu.empty()) parts << "cpu " + q(cpu) + "%";
  }
  if (snap.contains("lte") && snap["lte"].is_object()) {
    const Json& lte = snap["lte"];
    if (lte.contains("interfaces") && lte["interfaces"].is_array() && !lte["interfaces"].empty()) {
      const Json info = lte.contains("info") && lte["info"].is_object() ? lte["info"] : Json::object();
      const std::string op = info.contains("operator") && !info["operator"].is_null()
                                 ? text_of(info["operator"])
                                 : std::string("present");
      parts << "lte " + q(op) + " " + member(info, "rsrp");
    }
  }
  if (snap.contains("wifi") && snap["wifi"].is_object()) {
    const Json& wifi = snap["wifi"];
    if (wifi.contains("stations") && wifi["stations"].is_array() && !wifi["stations"].empty()) {
      const Json& first = wifi["stations"][0];
      parts << "wifi " + member(first, "ssid") + " " + member(first, "signal");
    }
  }
  set_text(det, parts.join("  ·  "));

  if (st.phase == "failed") {
    completion_pending_ = false;
    show_run_failure(st);
  } else if (st.phase == "done" && completion_pending_) {
    completion_pending_ = false;
    flash("Provisioning complete — the device is live on the portal.", "good");
  }
}

// The failure banner, at every refresh while the run stays failed; the
// diagnostics line once per failed run.
void Win::show_run_failure(const AgentState& st) {
  const Json f = run_fault(st);
  const QString code = member(f, "code"), label = member(f, "label"), fix = member(f, "fix");
  const QString detail = member(f, "detail");
  if (detail.isEmpty()) {  // nothing known beyond the ladder
    flash("Provisioning failed — see the ladder", "bad");
    return;
  }
  flash(code + " " + label + " — " + (fix.isEmpty() ? detail : fix), "bad");
  const QString line = (code + " " + label + " " + detail).trimmed();
  if (!failure_logged_) {
    failure_logged_ = true;
    logdiag(line);
  }
}

// Also with no unit connected: the pull then probes the portal alone, so the
// SERVER dot tells the truth from the first seconds.
void Win::pull_status() {
  if (pulling_ || !d_.v2_refresh_status) return;
  pulling_ = true;
  auto* t = new PullW(d_.v2_refresh_status);
  connect(t, &QThread::finished, this, [this, t] {
    pulling_ = false;
    t->deleteLater();
  });
  t->start();
}

// ---- Jobs ----

void Win::work(const QString& tag, std::function<Json()> fn) {
  if (busy.count(tag)) return;
  busy.insert(tag);
  BUSY.n.fetch_add(1);
  auto* t = new W(std::move(fn));
  _threads[tag] = t;
  connect(t, &W::done, this,
          [this, tag](const JobResult& r) { guarded([this, tag, r] { on_work_done(tag, r); }); });
  t->start();
}

void Win::wait_thread(const QString& tag) {
  auto it = _threads.find(tag);
  if (it == _threads.end()) return;
  QThread* t = it->second;
  _threads.erase(it);
  t->wait(2000);
  if (t->isFinished())
    t->deleteLater();
  else
    connect(t, &QThread::finished, t, &QObject::deleteLater);
}

void Win::on_work_done(const QString& tag, const JobResult& result) {
  busy.erase(tag);
  busy_down();
  wait_thread(tag);
  if (tag == "conn")
    after_conn(result);
  else if (tag == "mac")
    after_mac(result);
  else if (tag == "test")
    after_test(result);
  else if (tag == "prov")
    after_prov(result);
  else if (tag == "wan")
    _apply_result(result, "WAN");
  else if (tag == "wifi")
    _apply_result(result, "WiFi station");
  else if (tag == "lan")
    _apply_result(result, "LAN");
  else if (tag == "fwstate")
    after_fw_state(result);
  else if (tag == "onnet")
    after_onnet(result);
  else if (tag == "fwallow")
    after_elevation(result, "UAC prompt sent — click Yes on it, then Discover again.",
                    " — copy the command and run it in an admin terminal.");
  else if (tag == "fixlink")
    after_elevation(result, "UAC prompt sent — click Yes, wait 3s, then Connect again.", "");
}

// ---- Discovery ----

void Win::on_discover() {
  if (busy.count("disc")) return;
  busy.insert("disc");
  hold(btn_disc);
  // Short, so the button keeps about its width and the columns their split;
  // the line under the list says the rest.
  btn_disc->setText("Scanning… 8s");
  disc->clear();
  disc->show();
  disc_status->setText("scanning the network for MikroTik neighbors… units appear as they answer");
  disc_status->show();
  fw_warn->hide();
  fw_row_widget->hide();
  auto* t = new DiscW(8.0, d_.mndp_discover);
  _threads["disc"] = t;
  connect(t, &DiscW::unit, this, [this](const Json& u) { guarded([this, u] { on_disc_unit(u); }); });
  connect(t, &DiscW::done, this,
          [this](const Json& units) { guarded([this, units] { after_disc(units); }); });
  t->start();
}

void Win::on_disc_unit(const Json& u) {
  QString first = member(u, "identity");
  if (first.isEmpty()) first = member(u, "mac");
  if (first.isEmpty()) first = "?";
  QStringList ips;
  if (u.contains("ipv4s") && u["ipv4s"].is_array())
    for (const Json& a : u["ipv4s"]) ips << q(text_of(a));
  QString board = member(u, "board");
  const QString second = (board.isEmpty() ? QString("MikroTik") : board) + " · " + member(u, "version") +
                         "    " + member(u, "mac") + "    " +
                         (ips.isEmpty() ? QString("L2 only") : ips.join(" · "));
  auto* item = new QListWidgetItem(first + "\n" + second);
  item->setData(Qt::UserRole, QVariant::fromValue(u));
  disc->addItem(item);
  disc_status->setText(QString::number(disc->count()) + " unit(s) found — still scanning…");
}

void Win::after_disc(const Json& units) {
  wait_thread("disc");
  const int n = units.is_array() ? static_cast<int>(units.size()) : 0;
  if (n > 0) {
    busy.erase("disc");
    btn_disc->setEnabled(true);
    btn_disc->setText("Discover units");
    disc_status->setText("scan complete — " + QString::number(n) + " unit(s). Click one to select it.");
    logdiag("discovery: " + QString::number(n) + " unit(s) found");
    return;
  }
  // The scan's own set-up error, taken before anything else can start a scan.
  disc_err_ = d_.last_discover_error ? q(d_.last_discover_error()) : QString();
  // "disc" stays busy until the firewall has been read, so the outcome of
  // this scan cannot land in the middle of the next one.
  auto fw = d_.windows_firewall_state;
  work("fwstate", [fw] { return fw ? fw() : Json{{"checked", false}}; });
}

void Win::after_fw_state(const JobResult& r) {
  const QString& err = disc_err_;
  busy.erase("disc");
  btn_disc->setEnabled(true);
  btn_disc->setText("Discover units");
  disc_status->setText("scan complete — no MikroTik units answered." +
                       (err.isEmpty() ? QString() : "  (" + err + ")"));
  QStringList profiles;
  if (r.has && is_true(r.value, "checked") && r.value.contains("profiles_on") &&
      r.value["profiles_on"].is_array())
    for (const Json& p : r.value["profiles_on"]) profiles << q(text_of(p));
  if (err.contains("5678")) {
    fw_warn->setText(
        "Another program (almost certainly WinBox) is holding the discovery port 5678 open. CLOSE WinBox "
        "completely, then click Discover again — with WinBox running, replies go to it instead of this app.");
    logdiag("discovery: " + err);
  } else if (!profiles.isEmpty()) {
    fw_warn->setText(
        "Windows Firewall is ON (" + profiles.join(", ") +
        ") and no units answered — inbound UDP 5678 is likely blocked for this app. Allow it "
        "(button), then rescan. Units also announce themselves every ~30s, so a rescan may catch one.");
    fw_row_widget->show();
    logdiag("discovery empty + firewall ON — likely blocked");
  } else {
    fw_warn->setText(
        "No units answered. Check: the unit has power, the cable is in ether1/the bench switch, the notebook "
        "is "
        "on the same network (not the WiFi when the unit is wired). You can still connect by IP or MAC "
        "above.");
    logdiag("discovery empty — no firewall clue; cabling?");
  }
  fw_warn->show();
}

void Win::on_fw_allow() {
  auto fn = d_.request_fw_allow;
  work("fwallow", [fn] { return fn(); });
}

void Win::on_fix_link() {
  auto fn = d_.request_fix_notebook_link;
  work("fixlink", [fn] { return fn(); });
}

void Win::after_elevation(const JobResult& r, const QString& ok_text, const QString& fallback) {
  if (r.has && is_true(r.value, "ok")) {
    flash(ok_text, "good");
    return;
  }
  const QString error = r.has ? member(r.value, "error") : QString();
  if (fallback.isEmpty())  // the link fix: what to run by hand
    flash("Could not elevate: " + error + " — run manually: " + q(d_.fix_notebook_link_command()), "bad");
  else
    flash("Could not elevate: " + error + fallback, "bad");
}

void Win::on_fw_copy() {
  QApplication::clipboard()->setText(q(d_.fw_allow_command()));
  btn_fwcopy->setText("Copied");
  QTimer::singleShot(1200, btn_fwcopy, [b = btn_fwcopy] { b->setText("Copy netsh command"); });
}

void Win::on_pick_unit(QListWidgetItem* row) {
  Json u = row ? row->data(Qt::UserRole).value<Json>() : Json::object();
  if (!u.is_object()) u = Json::object();
  const QString addr = member(u, "ipv4");
  if (!addr.isEmpty()) ip->setText(addr);
  mac->setText(member(u, "mac"));
  if (addr.isEmpty()) flash("No IP on this unit — use Connect via MAC to bootstrap it.", "bad");
}

// ---- Connecting ----

Win::Creds Win::creds() const {
  Creds c;
  c.ip = s(ip->text().trimmed());
  if (c.ip.empty()) c.ip = "192.168.88.1";
  c.user = s(user->text().trimmed());
  if (c.user.empty()) c.user = "admin";
  c.password = s(pw->text());
  return c;
}

void Win::on_connect() {
  const Creds c = creds();
  hold(btn_conn);
  btn_conn->setText("Connecting…");
  auto fn = d_.v2_connect;
  work("conn", [fn, c] { return fn(c.ip, c.user, c.password); });
}

// The fault of a failed connect or bootstrap: banner and diagnostics line.
void Win::show_fault(const Json& r, const QString& default_label, bool link_check) {
  Json f = Json::object();
  if (r.is_object() && r.contains("fault") && r["fault"].is_object()) f = r["fault"];
  QString code = member(f, "code");
  if (code.isEmpty()) code = "OX-1xx";
  QString label = member(f, "label");
  if (label.isEmpty()) label = default_label;
  const QString detail = member(f, "detail");
  flash(code + " " + label + " — " + (detail.isEmpty() ? member(f, "fix") : detail), "bad");
  QString line = code + " " + label + " " + detail;
  while (line.endsWith(' ')) line.chop(1);
  logdiag(line);
  if (link_check && code == "OX-103") {
    auto fn = d_.notebook_on_unit_net;
    work("onnet", [fn] { return fn(); });
  }
}

void Win::after_conn(const JobResult& r) {
  btn_conn->setEnabled(true);
  btn_conn->setText("Connect");
  if (!r.has) return;
  if (!is_true(r.value, "connected")) {
    show_fault(r.value, "connection failed", true);
    return;
  }
  handle_connected(r.value, "");
}

void Win::after_onnet(const JobResult& r) {
  if (!r.has || is_true(r.value, "on_net")) return;
  set_text(linkwarn, disc->count() > 0 ? LINKWARN_DISCOVERED : LINKWARN_UNSCANNED);
  linkwarn->show();
  link_row_widget->show();
  QStringList ips;
  if (r.value.contains("ips") && r.value["ips"].is_array())
    for (const Json& a : r.value["ips"])
      if (ips.size() < 4) ips << q(text_of(a));
  logdiag("notebook has no 192.168.88.x address (has: " + (ips.isEmpty() ? QString("none") : ips.join(", ")) +
          ")");
}

void Win::on_mac_connect() {
  const QString m = mac->text().trimmed();
  if (m.size() < 11) {
    flash("enter the unit's MAC address first", "bad");
    return;
  }
  const Creds c = creds();
  std::string peer;
  for (int i = 0; i < disc->count(); ++i) {
    const Json u = disc->item(i)->data(Qt::UserRole).value<Json>();
    if (member(u, "mac").compare(m, Qt::CaseInsensitive) == 0 && !member_text(u, "ipv4").empty()) {
      peer = member_text(u, "ipv4");
      break;
    }
  }
  hold(btn_mac);
  btn_mac->setText("Bootstrapping…");
  auto boot = d_.mac_bootstrap;
  auto connect_fn = d_.v2_connect;
  work("mac", [boot, connect_fn, c, peer, m = s(m)] {
    return connect_after_bootstrap(boot(m, c.user, c.password, peer), c.user, c.password, connect_fn);
  });
}

void Win::after_mac(const JobResult& r) {
  btn_mac->setEnabled(true);
  btn_mac->setText("Connect via MAC");
  if (!r.has || !is_true(r.value, "connected")) {
    // A unit bootstrapped to an address the notebook cannot reach gets the
    // link row as well.
    show_fault(r.has ? r.value : Json::object(), "MAC bootstrap failed", true);
    return;
  }
  QString addr;
  if (r.value.contains("bootstrap") && r.value["bootstrap"].is_object())
    addr = member(r.value["bootstrap"], "ip");
  if (!addr.isEmpty()) ip->setText(addr);
  handle_connected(r.value, " (bootstrapped via MAC → " + addr + ")");
}

void Win::handle_connected(const Json& r, const QString& suffix) {
  const std::string unit = member_text(r, "unit");
  const QString board = member(r, "board");
  QString chip_text, chip_object;
  if (unit == "knot") {
    chip_text = "KNOT LTE4 · onboarding";
    chip_object = "chipUnit";
  } else if (unit == "map") {
    chip_text = "mAP 2nD · setup + onboarding";
    chip_object = "chipWarn";
  } else {
    chip_text = board.isEmpty() ? QString("UNKNOWN BOARD") : board;
    chip_object = "chip";
  }
  chip_unit->setText(chip_text);
  chip_unit->setObjectName(chip_object);
  chip_unit->style()->unpolish(chip_unit);
  chip_unit->style()->polish(chip_unit);
  chip_unit->show();
  map_card->setVisible(unit == "map");
  sub->setText(unit == "map" ? "step 1: connectivity — step 2: onboard" : "onboard this unit");
  const QString version =
      r.is_object() && r.contains("version") && !r["version"].is_null() ? member(r, "version") : QString("?");
  QString text = "Connected — " + (board.isEmpty() ? QString("unknown board") : board) + " (RouterOS " +
                 version + ")" + suffix;
  if (unit.empty())
    flash(text + " — unrecognised board, verify before onboarding", "bad");
  else
    flash(text, "good");
  refresh();
  pull_status();
}

// ---- Step 1 and onboarding ----

void Win::on_wan_mode() {
  const int i = wan_mode->currentIndex();
  wan_ip->setEnabled(i == 1);
  wan_gw->setEnabled(i == 1);
  ppp_user->setEnabled(i == 2);
  ppp_pass->setEnabled(i == 2);
}

// The connected unit's session; without one, says so and gives null.
std::shared_ptr<RouterSession> Win::unit_or_flash() {
  auto ros = d_.ros();
  if (!ros) flash("not connected to a unit", "bad");
  return ros;
}

void Win::on_apply_wan() {
  auto ros = unit_or_flash();
  if (!ros) return;
  static const char* modes[] = {"dhcp", "static", "pppoe"};
  const std::string mode = modes[std::clamp(wan_mode->currentIndex(), 0, 2)];
  auto fn = d_.apply_wan;
  work("wan", [fn, ros, mode, a = s(wan_ip->text().trimmed()), g = s(wan_gw->text().trimmed()),
               u = s(ppp_user->text()), p = s(ppp_pass->text())] { return fn(*ros, mode, a, g, u, p); });
}

void Win::on_apply_wifi() {
  auto ros = unit_or_flash();
  if (!ros) return;
  auto fn = d_.apply_wifi_station;
  work("wifi",
       [fn, ros, ssid = s(wf_ssid->text().trimmed()), p = s(wf_pass->text())] { return fn(*ros, ssid, p); });
}

void Win::on_apply_lan() {
  auto ros = unit_or_flash();
  if (!ros) return;
  auto fn = d_.apply_lan;
  work("lan", [fn, ros, sub = s(lan_sub->text().trimmed())] { return fn(*ros, sub); });
}

void Win::_apply_result(const JobResult& r, const QString& what) {
  const Json v = r.has && r.value.is_object() ? r.value : Json::object();
  if (is_true(v, "ok")) {
    // Said after the unit showed the values; whether this press changed any.
    if (v.contains("changed") && !is_true(v, "changed"))
      flash(what + " already in place", "good");
    else
      flash(what + " applied" + (member(v, "detail").isEmpty() ? QString() : " — " + member(v, "detail")),
            "good");
    return;
  }
  const QString code = member(v, "code"), label = member(v, "label");
  flash((code.isEmpty() ? QString("OX-2xx") : code) + " " +
            (label.isEmpty() ? QString("apply failed") : label) + " — " + member(v, "fix"),
        "bad");
  logdiag((code.isEmpty() ? QString("?") : code) + " " + label + " " + member(v, "detail"));
}

void Win::on_testnet() {
  auto ros = unit_or_flash();
  if (!ros) return;
  hold(btn_test);
  btn_test->setText("Testing…");
  auto fn = d_.unit_fetch_test;
  work("test", [fn, ros] { return fn(*ros); });
}

void Win::after_test(const JobResult& r) {
  btn_test->setEnabled(true);
  btn_test->setText("Test internet");
  const Json v = r.has && r.value.is_object() ? r.value : Json::object();
  if (is_true(v, "ok")) {
    flash("Internet OK via unit — " + member(v, "detail") + ". Onboarding unlocked.", "good");
    return;
  }
  const Json f = v.contains("fault") && v["fault"].is_object() ? v["fault"] : Json::object();
  QString code = member(f, "code");
  if (code.isEmpty()) code = "OX-401";
  flash(code + " no internet through the unit — " + member(f, "fix"), "bad");
  logdiag(code + " internet test failed — " + member(v, "detail"));
}

void Win::on_start() {
  const QString code = pair->text().trimmed().toUpper();
  if (code.size() < 9) {
    flash("enter the full pair code (XXXX-XXXX)", "bad");
    return;
  }
  if (unit_gated()) {
    const Json f = ox("OX-410");
    flash(member(f, "code") + " " + member(f, "label") + " — " + member(f, "fix"), "bad");
    return;
  }
  const Creds c = creds();
  bool simulate;
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    simulate = STATE.simulate;
  }
  hold(btn_go);
  _reset_steps();
  completion_pending_ = true;
  failure_logged_ = false;
  auto fn = d_.run_provisioning;
  work("prov", [fn, c, simulate, p = s(code)] {
    fn(p, c.ip, c.user, c.password, simulate);
    return Json(nullptr);
  });
}

void Win::after_prov(const JobResult&) {}

}  // namespace ombrix::ui
