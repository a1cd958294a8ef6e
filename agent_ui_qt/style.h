#pragma once
// The window's look: the palette it shares with the page, the application
// style sheet and the banner kinds.
#include <QString>

namespace ombrix::ui {

inline constexpr const char* BG = "#070b14";
inline constexpr const char* PANEL = "#0d1424";
inline constexpr const char* PANEL2 = "#111a2e";
inline constexpr const char* LINE = "#1c2942";
inline constexpr const char* FG = "#dbe4f5";
inline constexpr const char* MUTED = "#6b7a99";
inline constexpr const char* ACCENT = "#38bdf8";
inline constexpr const char* ACCENT2 = "#6366f1";
inline constexpr const char* OK = "#34d399";
inline constexpr const char* FAIL = "#f87171";
inline constexpr const char* WARN = "#fbbf24";
inline constexpr const char* DARKINK = "#04101f";
// One family each, that the system has: a style sheet takes the first family
// of a list only, so a list whose first is missing falls back to the
// toolkit's default, a proportional font. Windows ships Segoe UI and
// Consolas; on Linux the set-up installs DejaVu (fonts-dejavu-core).
#ifdef _WIN32
inline constexpr const char* UI_FONT = "'Segoe UI'";
inline constexpr const char* MONO = "'Consolas'";
#else
inline constexpr const char* UI_FONT = "'DejaVu Sans'";
inline constexpr const char* MONO = "'DejaVu Sans Mono'";
#endif

// The application-wide style sheet.
QString qss();

struct BannerKind {
  const char* background;
  const char* border;
  const char* text;
};
inline constexpr BannerKind BANNER_GOOD = {"#052e16", "#14532d", "#a7f3d0"};
inline constexpr BannerKind BANNER_BAD = {"#3f0d0d", "#7f1d1d", "#fecaca"};

// Style of one banner label of the given kind.
QString banner_style(const BannerKind& kind);

// Fixed styles of single widgets, set on top of the application sheet.
// A CSS font size for a size in pixels.
QString css_size(double px);
// MONO at `px`, in `color` unless it is null.
QString mono_style(const char* color, double px);
QString gate_style();
QString brand_placeholder_style();

}  // namespace ombrix::ui
