#include "agent_ui_qt/style.h"

namespace ombrix::ui {

QString qss() {
  // Every widget takes the window background from the first rule, labels
  // too; on a card that would draw each caption and row as a dark strip
  // across the panel, so labels and row containers on cards are see-through
  // (the warnings keep the window background they are meant to have).
  // Sizes are pixels. Qt's style sheets take whole pixel sizes only, so the
  // half-pixel sizes are given in points at the 96 dpi the pixel sizes assume
  // (0.75 pt per px); high-DPI scaling then treats both alike.
  QString s = QStringLiteral(R"QSS(
QMainWindow, QWidget { background: @BG; color: @FG; font-family: @UI_FONT; font-size: 13px; }
QFrame#card { background: @PANEL; border: 1px solid @LINE; border-radius: 12px; }
QLabel#h1 { font-size: 16px; font-weight: 650; }
QLabel#sub { color: @MUTED; font-size: 11px; }
QLabel#secH { color: @MUTED; font-size: 7.875pt; font-weight: 600; }
QLabel#chip { border: 1px solid @LINE; border-radius: 11px; padding: 3px 10px; color: @MUTED; font-size: 10px; }
QLabel#chipUnit { border: 1px solid #164e63; color: @ACCENT; border-radius: 11px; padding: 3px 10px; font-size: 10px; }
QLabel#chipWarn { border: 1px solid #713f12; color: @WARN; border-radius: 11px; padding: 3px 10px; font-size: 10px; }
QLabel#banner { border-radius: 10px; padding: 10px 14px; font-size: 9.375pt; }
QLineEdit, QComboBox { background: @PANEL2; border: 1px solid @LINE; border-radius: 8px; padding: 7px 10px; color: @FG; font-family: @MONO; font-size: 9.375pt; }
QLineEdit:focus, QComboBox:focus { border-color: @ACCENT; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 18px; border: none; background: transparent; }
QComboBox::down-arrow { image: url(:/ombrix/combo-arrow.svg); width: 10px; height: 6px; }
QComboBox::down-arrow:disabled { image: none; }
QComboBox QAbstractItemView { background: @PANEL2; color: @FG; border: 1px solid @LINE; selection-background-color: rgba(56,189,248,.14); selection-color: @FG; outline: 0; padding: 2px; }
QLineEdit:disabled { color: @MUTED; }
QPushButton { background: @PANEL2; border: 1px solid @LINE; border-radius: 8px; padding: 8px 14px; color: @FG; font-weight: 600; font-size: 12px; }
QPushButton:hover:enabled { border-color: @ACCENT; color: @ACCENT; }
QPushButton:disabled { color: @MUTED; }
QPushButton#go { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 @ACCENT, stop:1 @ACCENT2); color: @DARKINK; font-weight: 750; font-size: 10.125pt; padding: 10px; border: none; }
QPushButton#go:disabled { background: @PANEL2; color: @MUTED; }
QProgressBar { background: @PANEL2; border: none; border-radius: 2px; max-height: 4px; }
QProgressBar::chunk { background: @ACCENT; border-radius: 2px; }
QListWidget#disc { background: @PANEL2; border: 1px solid @LINE; border-radius: 10px; padding: 4px; }
QListWidget#disc::item { padding: 8px; border-radius: 8px; border: 1px solid transparent; color: @FG; }
QListWidget#disc::item:selected { background: rgba(56,189,248,.14); border: 1px solid @ACCENT; }
QFrame#card QLabel, QFrame#card QWidget#row { background: transparent; }
QFrame#card QLabel#banner { background: @BG; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; border: none; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; border: none; }
QScrollBar::handle { background: @LINE; border-radius: 3px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 28px; }
QScrollBar::handle:horizontal { min-width: 28px; }
QScrollBar::handle:hover { background: @MUTED; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: transparent; }
QPlainTextEdit { background: @PANEL2; border: 1px solid @LINE; border-radius: 10px; color: @MUTED; font-family: @MONO; font-size: 7.875pt; }
)QSS");
  const std::pair<const char*, const char*> names[] = {
      {"@BG", BG},     {"@PANEL2", PANEL2},   {"@PANEL", PANEL},     {"@LINE", LINE},
      {"@FG", FG},     {"@MUTED", MUTED},     {"@ACCENT2", ACCENT2}, {"@ACCENT", ACCENT},
      {"@WARN", WARN}, {"@DARKINK", DARKINK}, {"@MONO", MONO},       {"@UI_FONT", UI_FONT}};
  for (const auto& [name, value] : names) s.replace(QLatin1String(name), QLatin1String(value));
  return s;
}

QString banner_style(const BannerKind& k) {
  return QStringLiteral("background: %1; border: 1px solid %2; color: %3;")
      .arg(k.background, k.border, k.text);
}

QString css_size(double px) {
  // Whole pixels in px, half pixels in points (see qss()).
  return px == static_cast<int>(px) ? QString::number(static_cast<int>(px)) + "px"
                                    : QString::number(px * 0.75) + "pt";
}

QString mono_style(const char* color, double px) {
  QString s = QStringLiteral("font-family: %1; font-size: %2;").arg(MONO, css_size(px));
  return color ? QStringLiteral("color: %1; ").arg(color) + s : s;
}

QString gate_style() {
  return QStringLiteral(
             "border: 1px solid #713f12; background: rgba(251,191,36,.07); color: %1; border-radius: 10px; "
             "padding: 9px 12px;")
      .arg(WARN);
}

QString brand_placeholder_style() {
  return QStringLiteral(
             "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2); color: %3; "
             "border-radius: 9px; font-weight: 800;")
      .arg(ACCENT, ACCENT2, DARKINK);
}

}  // namespace ombrix::ui
