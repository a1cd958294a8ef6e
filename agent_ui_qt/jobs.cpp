#include "agent_ui_qt/jobs.h"

#include "core/crash_log.h"
#include "core/state.h"

namespace ombrix::ui {

void register_job_types() {
  qRegisterMetaType<JobResult>("ombrix::ui::JobResult");
  qRegisterMetaType<Json>("ombrix::Json");
}

W::W(std::function<Json()> fn, QObject* parent) : QThread(parent), fn_(std::move(fn)) {}

void W::run() {
  BUSY.n.fetch_add(1);
  JobResult r;
  try {
    r.value = fn_();
    r.has = true;
  } catch (...) {
    log_worker_error();
  }
  emit done(r);
  BUSY.n.fetch_sub(1);
}

DiscW::DiscW(double seconds, Driver::DiscoverFn discover, QObject* parent)
    : QThread(parent), seconds_(seconds), discover_(std::move(discover)) {}

void DiscW::run() {
  BUSY.n.fetch_add(1);
  Json units = Json::array();
  try {
    auto found = discover_(seconds_, true, [this](const DiscoveredUnit& u) { emit unit(u.to_json()); });
    units = units_to_json(found);
  } catch (...) {
    log_worker_error();
  }
  emit done(units);
  BUSY.n.fetch_sub(1);
}

PullW::PullW(std::function<void()> pull, QObject* parent) : QThread(parent), pull_(std::move(pull)) {}

void PullW::run() {
  try {
    pull_();
  } catch (...) {
    log_worker_error();
  }
}

}  // namespace ombrix::ui
