#pragma once

// Qt's own translations (Debian's qt6-translations-l10n), so that the standard buttons
// of every message box and dialog read 确定/取消/是/否 like the rest of the window.

#include <QLocale>
#include <QString>

class QCoreApplication;

namespace alpha {

// The qtbase catalogue for `locale`: its own for a Chinese locale ("qtbase_zh_TW" for
// Taiwan, Hong Kong, Macao or the traditional script, else "qtbase_zh_CN"), and
// "qtbase_zh_CN" for every other language: the window is Chinese throughout.
QString qt_translation_name(const QLocale& locale);

// Installs the catalogue of qt_translation_name(locale) from `directory` (Qt's
// translations path unless given), falling back to qtbase_zh_CN. The translator belongs
// to `app`. Returns the name of the installed catalogue, empty when none was found.
QString install_qt_translations(QCoreApplication& app, const QLocale& locale = QLocale::system(),
                                const QString& directory = {});

}  // namespace alpha
