// Qt is linked statically into the Windows program, where plugins cannot be
// loaded from files: the ones the window needs are registered here.
#include <QtPlugin>

Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
Q_IMPORT_PLUGIN(QSvgPlugin)
