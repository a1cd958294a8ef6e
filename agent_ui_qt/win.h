#pragma once
// The desktop window: every card, the banner, the once-a-second refresh and
// the handlers of its buttons and lists.
#include <QComboBox>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "agent_ui_qt/driver.h"
#include "agent_ui_qt/jobs.h"
#include "core/json_text.h"
#include "core/state.h"

namespace ombrix::ui {

// A card: a frame named "card" with its heading, and its layout.
std::pair<QFrame*, QVBoxLayout*> _card(const QString& title);

struct StepRow {
  QLabel* icon;
  QLabel* name;
  QLabel* detail;
  QWidget* container;
  QGraphicsOpacityEffect* dim;
  std::string shown;  // the state the icon shows, so a tick redraws only changes
};

class Win : public QMainWindow {
  Q_OBJECT
 public:
  explicit Win(Driver driver, QWidget* parent = nullptr);

  // ---- The banner and the diagnostics (shared by every handler) ----
  void flash(const QString& text, const QString& kind = "good");
  void logdiag(const QString& line);

  // ---- Once a second ----
  void refresh();
  void set_dot(QLabel* dot, QLabel* val, bool ok, const QString& text, bool bad_when_false = false,
               bool warn = false);

  // ---- Jobs ----
  void work(const QString& tag, std::function<Json()> fn);
  void on_work_done(const QString& tag, const JobResult& result);

  // ---- Connect to unit ----
  void on_discover();
  void on_disc_unit(const Json& u);
  void after_disc(const Json& units);
  void on_fw_allow();
  void on_fw_copy();
  void on_fix_link();
  void on_pick_unit(QListWidgetItem* row);
  struct Creds {
    std::string ip, user, password;
  };
  Creds creds() const;
  void on_connect();
  void after_conn(const JobResult& r);
  void on_mac_connect();
  void after_mac(const JobResult& r);
  void handle_connected(const Json& r, const QString& suffix);

  // ---- Step 1 and onboarding ----
  void on_wan_mode();
  void on_apply_wan();
  void on_apply_wifi();
  void on_apply_lan();
  void _apply_result(const JobResult& r, const QString& what);
  void on_testnet();
  void after_test(const JobResult& r);
  void on_start();
  void after_prov(const JobResult& r);

  // ---- Diagnostics ----
  void on_copy();

  // ---- Widgets (public: the tests drive the real window) ----
  QLabel* sub;
  QLabel* chip_unit;
  QLabel* chip_ver;
  QLabel* banner;
  QWidget* brand;
  QLineEdit *ip, *user, *pw, *mac;
  QPushButton *btn_disc, *btn_mac, *btn_conn;
  QListWidget* disc;
  QLabel *disc_status, *fw_warn, *linkwarn;
  QWidget* link_row_widget;
  QPushButton* btn_fixlink;
  QWidget* fw_row_widget;
  QPushButton *btn_fwallow, *btn_fwcopy;
  QFrame* map_card;
  QComboBox* wan_mode;
  QLineEdit *wan_ip, *wan_gw, *wf_ssid, *wf_pass, *lan_sub, *ppp_user, *ppp_pass;
  QPushButton *btn_wan, *btn_wifi, *btn_lan, *btn_test;
  QLabel* gate;
  QLineEdit* pair;
  QPushButton* btn_go;
  QProgressBar* bar;
  std::map<std::string, StepRow> step_rows;
  QLabel *dot_unit, *val_unit, *dot_link, *val_link, *dot_wan, *val_internet, *dot_srv, *val_server;
  QLabel* det;
  QPlainTextEdit* diag;
  QPushButton* btn_copy;

  QStringList diag_lines;
  std::set<QString> busy;
  std::map<QString, QThread*> _threads;
  QTimer* timer;
  QTimer* status_timer;
  QScrollArea* scroll;

  // Runs `fn` as a handler: an error escaping it goes to the crash log and
  // the window goes on (see app.h for the events Qt delivers itself).
  static void guarded(const std::function<void()>& fn);

 private:
  void _build();
  QHBoxLayout* _build_header();
  QFrame* _build_connect_card();
  QFrame* _build_map_card();
  QFrame* _build_onboard_card();
  QWidget* _build_step_row(const std::string& name);
  QFrame* _build_status_card();
  QFrame* _build_diagnostics_card();
  void _connect();
  void fit_to_screen();
  void show_run_failure(const AgentState& st);
  void previous_crash_check();
  void pull_status();
  void after_fw_state(const JobResult& r);
  std::shared_ptr<RouterSession> unit_or_flash();
  void after_onnet(const JobResult& r);
  void after_elevation(const JobResult& r, const QString& ok_text, const QString& fallback);
  void show_fault(const Json& r, const QString& default_label, bool link_check);
  void wait_thread(const QString& tag);

  Driver d_;
  bool pulling_ = false;
  QString disc_err_;  // LAST_DISCOVER_ERROR as it stood when the scan ended
  // Set when this window starts a run; the completion banner is shown once
  // when that run reaches "done".
  bool completion_pending_ = false;
  // The failed run's diagnostics line is written; cleared by the next start.
  bool failure_logged_ = false;
};

}  // namespace ombrix::ui
