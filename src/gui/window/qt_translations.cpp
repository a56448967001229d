/*
 * Chooses a qtbase catalogue from the locale, then installs the first candidate that loads, so at
 * most one translator is added per call.
 */
#include "gui/window/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace alpha {

QString qt_translation_name(const QLocale& locale) {
  if (locale.language() == QLocale::Chinese) {
    // Script or territory alone decides: zh_Hans_HK counts as traditional through its territory.
    const bool traditional = locale.script() == QLocale::TraditionalChineseScript ||
                             locale.territory() == QLocale::Taiwan ||
                             locale.territory() == QLocale::HongKong ||
                             locale.territory() == QLocale::Macao;
    if (traditional)
      return "qtbase_zh_TW";
  }
  return "qtbase_zh_CN";
}

QString install_qt_translations(QCoreApplication& app, const QLocale& locale,
                                const QString& directory) {
  const QString dir =
      directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
  QStringList names{qt_translation_name(locale)};
  // Avoids trying the same catalogue twice when it is already the first choice.
  if (names.front() != "qtbase_zh_CN")
    names << "qtbase_zh_CN";
  for (const QString& name : names) {
    auto* translator = new QTranslator(&app);
    if (translator->load(name, dir) && QCoreApplication::installTranslator(translator))
      return name;
    // As a child of app, a failed translator would otherwise stay allocated until app is
    // destroyed.
    delete translator;
  }
  return {};
}

}  // namespace alpha
