// Qt's own Chinese for the standard buttons: with Debian's translations installed, a
// message box of the window reads 确定/取消, whatever the system's language.

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "gui/window/qt_translations.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

// Removes what install_qt_translations added, so that other tests see Qt's defaults.
struct TranslationScope {
  // The loop takes every QTranslator parented to the application, whoever installed it.
  // findChildren returns a list of its own, so deleting a translator does not disturb the
  // iteration.
  ~TranslationScope() {
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }
};

// A button the box does not have gives an empty string, so the caller's comparison fails with a
// message instead of dereferencing null.
QString button_text(QMessageBox& box, QMessageBox::StandardButton which) {
  QAbstractButton* button = box.button(which);
  return button != nullptr ? button->text() : QString();
}

TEST(QtTranslationName, ChineseForEveryLanguage) {
  EXPECT_EQ(qt_translation_name(QLocale("zh_CN")), "qtbase_zh_CN");
  // Four Chinese regions share two catalogues: zh_SG falls to the simplified one, zh_HK to the
  // traditional one.
  EXPECT_EQ(qt_translation_name(QLocale("zh_SG")), "qtbase_zh_CN");
  EXPECT_EQ(qt_translation_name(QLocale("zh_TW")), "qtbase_zh_TW");
  EXPECT_EQ(qt_translation_name(QLocale("zh_HK")), "qtbase_zh_TW");
  // The window is Chinese: another language still gets Chinese buttons.
  EXPECT_EQ(qt_translation_name(QLocale("en_US")), "qtbase_zh_CN");
  EXPECT_EQ(qt_translation_name(QLocale("de_DE")), "qtbase_zh_CN");
  EXPECT_EQ(qt_translation_name(QLocale::c()), "qtbase_zh_CN");
}

TEST(QtTranslations, StandardButtonsReadChinese) {
  // Declared before the install, so the clean-up also runs when the ASSERT below leaves the test
  // early.
  TranslationScope scope;
  ASSERT_EQ(install_qt_translations(*qApp, QLocale("en_US")), "qtbase_zh_CN")
      << "qt6-translations-l10n missing from "
      << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
  // Built after the install, because a standard button takes its text when it is created.
  QMessageBox box(QMessageBox::Question, "提示", "继续吗？",
                  QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(button_text(box, QMessageBox::Ok), "确定");
  EXPECT_EQ(button_text(box, QMessageBox::Cancel), "取消");
  // Only the beginning is compared, since a catalogue may append a keyboard mnemonic such as (&Y).
  EXPECT_TRUE(button_text(box, QMessageBox::Yes).startsWith("是"))
      << button_text(box, QMessageBox::Yes).toStdString();
  EXPECT_TRUE(button_text(box, QMessageBox::No).startsWith("否"))
      << button_text(box, QMessageBox::No).toStdString();
}

TEST(QtTranslations, MissingCatalogueInstallsNothing) {
  TranslationScope scope;
  // The explicit directory replaces the default one, where zh_CN could be found; the empty name
  // reports that nothing was installed.
  EXPECT_TRUE(install_qt_translations(*qApp, QLocale("zh_CN"), "/nonexistent").isEmpty());
}

TEST_F(WindowTest, MessageBoxesOfTheWindowShowChineseButtons) {
  TranslationScope scope;
  ASSERT_FALSE(install_qt_translations(*qApp, QLocale::system()).isEmpty());
  make_window(options());

  SeenBox network;
  answer_next_box(network);
  window_->show_network_error_message();
  EXPECT_EQ(network.title, "网络连接失败");
  EXPECT_EQ(network.buttons, QStringList{"确定"});

  // The debug password prompt is a standard dialog too.
  QStringList prompt_buttons;
  // Set up before the click that opens the prompt. The handler collects the texts first and then
  // closes the dialog, which lets the click return.
  on_next_modal([&](QWidget* dialog) {
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
      prompt_buttons << b->text();
    dialog->close();
  });
  child<QCheckBox>("debug_checkbox")->click();
  EXPECT_TRUE(prompt_buttons.contains("确定")) << prompt_buttons.join(",").toStdString();
  EXPECT_TRUE(prompt_buttons.contains("取消")) << prompt_buttons.join(",").toStdString();
}

}  // namespace
}  // namespace alpha::testing
