// The token list in the window: loading, the combo box, the search and the selection.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVariant>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "gui/window/main_window.h"

Q_DECLARE_METATYPE(alpha::Json)

namespace alpha {
namespace {

void add_token_entry(QComboBox* combo, const TokenEntry& token) {
  combo->addItem(QString::fromStdString(token["name"].get<std::string>()),
                 QVariant::fromValue(token));
}

}  // namespace

namespace {

TokenDownloader downloader_of(const GuiOptions& options) {
  if (options.download_tokens)
    return options.download_tokens;
  return [] { return TokenDownload{{}, "未配置下载方式"}; };
}

}  // namespace

std::vector<TokenEntry> BotGUI::load_tokens_from_web() {
  TokenLoad loaded =
      load_token_list(downloader_of(options_), get_app_base_path() / kTokenCacheFileName);
  return report_token_load(loaded);
}

std::vector<TokenEntry> BotGUI::report_token_load(TokenLoad& loaded) {
  if (loaded.failure) {
    log_line("SUMMARY",
             fmt::format("⚠️ 下载代币列表失败: {}，尝试加载本地缓存",
                         *loaded.failure));
  }
  if (loaded.refused > 0) {
    log_line("SUMMARY", fmt::format("⚠️ 代币列表中 {} "
                                    "项的名称或代码含控制字符或方向标记，已忽略",
                                    loaded.refused));
  }
  return std::move(loaded.tokens);
}

void BotGUI::start_token_download() {
  if (token_load_running_)
    return;
  token_load_running_ = true;
  disconnect_token_selection();
  token_combo->clear();
  token_combo->addItem("正在加载代币列表...");
  QPointer<BotGUI> window(this);
  std::thread([download = downloader_of(options_),
               cache = get_app_base_path() / kTokenCacheFileName, window,
               task = SinkRelay::Task(relay_)] {
    TokenLoad loaded;
    try {
      loaded = load_token_list(download, cache);
    } catch (const std::exception& e) {
      loaded.failure = e.what();
    }
    // Back on the window's thread; a window closed meanwhile gets nothing.
    QMetaObject::invokeMethod(
        qApp,
        [window, loaded = std::move(loaded)]() mutable {
          if (window)
            window->apply_token_load(std::move(loaded));
        },
        Qt::QueuedConnection);
  }).detach();
}

void BotGUI::apply_token_load(TokenLoad loaded) {
  token_load_running_ = false;
  tokens_ = report_token_load(loaded);
  token_search_input->blockSignals(true);
  token_search_input->clear();
  token_search_input->blockSignals(false);
  populate_token_combo();
}

void BotGUI::load_and_populate_tokens() {
  tokens_ = load_tokens_from_web();
  token_search_input->blockSignals(true);
  token_search_input->clear();
  token_search_input->blockSignals(false);
  populate_token_combo();
}

void BotGUI::populate_token_combo() {
  disconnect_token_selection();
  token_combo->clear();
  if (tokens_.empty()) {
    token_combo->addItem("加载失败");
    return;
  }
  token_combo->addItem("---请选择代币---");
  for (const auto& token : tokens_)
    add_token_entry(token_combo, token);
  select_chosen_token();
  connect_token_selection();
}

// The token in force stays the one shown: a search or a new list never changes the
// choice by itself. Called with the selection receiver disconnected.
void BotGUI::select_chosen_token() {
  const std::string symbol = bot_config().SYMBOL();
  if (symbol.empty())
    return;
  for (int i = 0; i < token_combo->count(); ++i) {
    const QVariant data = token_combo->itemData(i);
    if (data.isValid() && data.value<TokenEntry>()["symbol"].get<std::string>() == symbol) {
      token_combo->setCurrentIndex(i);
      return;
    }
  }
}

void BotGUI::filter_token_list() {
  const QString search = token_search_input->text().toLower();
  if (search.isEmpty()) {
    populate_token_combo();  // the list in memory: no new download
    return;
  }
  disconnect_token_selection();
  token_combo->clear();
  const std::string text = search.toStdString();
  const auto matches = match_tokens(tokens_, text);
  if (matches.empty()) {
    token_combo->addItem("未找到");
  } else {
    for (std::size_t index : matches)
      add_token_entry(token_combo, tokens_[index]);
    select_chosen_token();
  }
  connect_token_selection();
  if (is_single_exact_match(tokens_, matches, text)) {
    token_combo->setCurrentIndex(0);
    handle_token_selected(0);
  }
}

void BotGUI::refresh_token_list() {
  // A run trades the token it was started with; the list can wait for its end.
  if (bot_running_)
    return;
  if (token_load_running_)
    return;
  log_line("SUMMARY", "▶️ 正在刷新代币列表...");
  start_token_download();
}

void BotGUI::handle_token_selected(int index) {
  if (index < 0)
    return;
  const QVariant data = token_combo->itemData(index);
  if (!data.isValid()) {
    set_info("交易币种", "-");
    bot_config().set_SYMBOL({});
    return;
  }
  const auto token = data.value<TokenEntry>();
  const std::string symbol = token["symbol"].get<std::string>();
  const std::string base_asset = token["base_asset"].get<std::string>();
  const std::string cancel_id = QString::fromStdString(base_asset).toUpper().toStdString() + "USDT";
  bot_config().set_token(symbol, base_asset, cancel_id);
  set_info("交易币种", QString::fromStdString(symbol));
  log_emitter_->log_signal({{"SUMMARY", fmt::format("🔹 选择代币: {}", symbol)}});
}

void BotGUI::connect_token_selection() {
  token_selection_ =
      connect(token_combo, &QComboBox::currentIndexChanged, this, &BotGUI::handle_token_selected);
}

void BotGUI::disconnect_token_selection() {
  if (token_selection_)
    disconnect(token_selection_);
  token_selection_ = {};
}

}  // namespace alpha
