// What the window says of the program's own files: the log file's link beside the
// history's, and a journal that cannot be opened or written.

#include <QLayout>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

class LogLinkWindowTest : public WindowTest {
 protected:
  // Where every visible widget but `skip` is, once every layout has settled.
  std::map<QWidget*, QRect> placed_widgets(const std::vector<QWidget*>& skip) {
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    window_->layout()->activate();
    std::map<QWidget*, QRect> all;
    for (QWidget* widget : window_->findChildren<QWidget*>()) {
      if (std::find(skip.begin(), skip.end(), widget) == skip.end() &&
          widget->isVisibleTo(window_.get()))
        all[widget] = QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
    }
    return all;
  }
};

TEST_F(LogLinkWindowTest, TheLinkOpensTheLogFileOrSaysWhereItIs) {
  const std::filesystem::path log_file = dir_ / "alpha-bot.log";
  std::vector<std::filesystem::path> opened;
  bool viewer = true;
  GuiOptions with_log = options();
  with_log.log_file = log_file;
  with_log.open_log_file = [&](const std::filesystem::path& path) {
    opened.push_back(path);
    return viewer;
  };
  make_window(with_log);
  auto* link = child<QLabel>("log_link");
  EXPECT_EQ(link->text(), "<a href=\"log\">日志</a>");
  EXPECT_EQ(link->toolTip().toStdString(), log_file.string());

  emit link->linkActivated("log");
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{log_file});

  // No viewer on the desktop: the path, as plain text.
  viewer = false;
  SeenBox seen;
  answer_next_box(seen);
  emit link->linkActivated("log");
  EXPECT_EQ(seen.title, "日志文件");
  EXPECT_THAT(seen.text.toStdString(), HasSubstr("日志文件位于:\n" + log_file.string() + "\n"));
  EXPECT_EQ(seen.parent, window_.get());
  window_.reset();

  // No log file could be opened: said, nothing opened.
  opened.clear();
  GuiOptions without = options();
  without.open_log_file = with_log.open_log_file;
  make_window(without);
  seen = {};
  answer_next_box(seen);
  emit child<QLabel>("log_link")->linkActivated("log");
  EXPECT_EQ(seen.text, "日志文件未能打开，本次日志只输出到控制台。");
  EXPECT_TRUE(opened.empty());
}

TEST_F(LogLinkWindowTest, TheLinkSitsBesideTheHistoryAndMovesNothing) {
  make_window(options());
  window_->show();
  auto* log_link = child<QLabel>("log_link");
  auto* history_link = child<QLabel>("history_link");
  ASSERT_TRUE(log_link->isVisibleTo(window_.get()));
  const auto with_link = placed_widgets({log_link});
  log_link->hide();
  const auto without_link = placed_widgets({log_link});
  EXPECT_EQ(with_link, without_link);
  log_link->show();
  placed_widgets({});

  // Its text ends where the history's begins, on the same line.
  const QRect history =
      QRect(history_link->mapTo(window_.get(), QPoint(0, 0)), history_link->size());
  const QPoint log_origin = log_link->mapTo(window_.get(), QPoint(0, 0));
  const int text_right = log_origin.x() + log_link->width() - log_link->contentsMargins().right();
  EXPECT_LE(text_right, history.left());
  EXPECT_GT(text_right, history.left() - 20);
  EXPECT_NEAR(log_origin.y() + log_link->height() / 2, history.top() + history.height() / 2, 1);
  EXPECT_GE(log_origin.x(), child<QLabel>("info_symbol")->mapTo(window_.get(), QPoint(0, 0)).x());
}

TEST_F(LogLinkWindowTest, AJournalThatCannotBeOpenedOrWrittenIsSaid) {
  GuiOptions broken = options();
  broken.journal_error = "unable to open database file";
  make_window(broken);
  EXPECT_THAT(log_text().toStdString(),
              HasSubstr("⚠️ 交易记录无法打开（unable to open database "
                        "file），本次运行不会被"
                        "记录，也无法检查上次运行是否正常结束。\n"));
  SeenBox seen;
  answer_next_box(seen);
  emit child<QLabel>("history_link")->linkActivated("history");
  EXPECT_EQ(seen.text, "交易记录无法打开: unable to open database file");
  window_.reset();

  // A failed write is said once, at the next refresh of the status panel.
  GuiOptions failing = options();
  failing.journal_write_problem = std::make_shared<JournalWriteProblem>();
  make_window(failing);
  failing.journal_write_problem->report("disk I/O error");
  failing.journal_write_problem->report("second error");
  window_->update_info();
  window_->update_info();
  const std::string log = log_text().toStdString();
  const std::string line =
      "⚠️ 交易记录写入失败（disk I/O "
      "error），订单可能没有被完整记录。\n";
  ASSERT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_EQ(log.find("second error"), std::string::npos);
}

// A token-list server that holds its answer back (as one sending a byte every few
// seconds would) does not hold up the window: it is built, shown and usable at once, the
// list comes when the download ends, and a window closed meanwhile is left alone.
TEST_F(LogLinkWindowTest, ASlowTokenServerDoesNotHoldUpTheWindow) {
  struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> finished{false};
  };
  // `answers`: false for a download that fails, so that the late thread only reads the
  // cache and writes nothing into a folder the test is about to remove.
  const auto slow_options = [this](std::shared_ptr<Gate> gate, bool answers) {
    GuiOptions slow = options();
    const TokenDownloader fast = slow.download_tokens;
    slow.download_tokens = [gate, fast, answers] {
      while (!gate->open)
        std::this_thread::yield();
      TokenDownload got = answers ? fast() : TokenDownload{std::nullopt, "closed"};
      gate->finished = true;
      return got;
    };
    return slow;
  };

  auto gate = std::make_shared<Gate>();
  window_ = std::make_unique<BotGUI>(slow_options(gate, true));
  window_->show_and_start();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->token_list_loading());
  auto* combo = child<QComboBox>("token_combo");
  EXPECT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->itemText(0), "正在加载代币列表...");
  field("trade_count_input")->setText("3");  // the window takes input meanwhile
  QApplication::processEvents();
  EXPECT_TRUE(window_->token_list_loading());

  gate->open = true;
  ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 10000));
  EXPECT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(1), "ABC Token");
  window_.reset();

  // Closed before the list came: the late list finds no window.
  auto late = std::make_shared<Gate>();
  window_ = std::make_unique<BotGUI>(slow_options(late, false));
  window_->show_and_start();
  window_.reset();
  late->open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return late->finished.load(); }, 10000));
  QApplication::processEvents();
}

}  // namespace
}  // namespace alpha::testing
