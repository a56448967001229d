// The token list in the window: loading, the combo box, the search and the selection.

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QVariant>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "frontend/exchange_token_list.h"
#include "gui/window/main_window.h"

// Combo box items carry whole token entries inside a QVariant, which needs this declaration at
// global scope, ahead of the first use.
Q_DECLARE_METATYPE(alpha::Json)

namespace alpha {
namespace {

// The entry travels with its row. Message rows are added without data, so an invalid QVariant is
// how the rest of the code recognises a row that is no token.
void add_token_entry(QComboBox* combo, const TokenEntry& token) {
  combo->addItem(QString::fromStdString(token_display_text(token)), QVariant::fromValue(token));
}

// The open list as wide as its longest entry, so that the figures show in full; the box
// itself keeps its place in the layout.
void fit_popup_to_entries(QComboBox* combo) {
  QAbstractItemView* view = combo->view();
  // Measures the rows present now, so call it after filling the list. With a widest row of 300 and
  // a frame of 1, the minimum is 300 + 2 + 24 = 326.
  view->setMinimumWidth(view->sizeHintForColumn(0) + 2 * view->frameWidth() + 24);
}

bool is_added_by_hand(const TokenEntry& token) {
  auto it = token.find(kAddedByHandKey);
  return it != token.end() && *it == true;
}

}  // namespace

namespace {

// The result can be called without a test: with no downloader configured, it yields an empty list
// and a message. It is returned by value, so a worker thread can own it without reaching into the
// window's options.
TokenDownloader downloader_of(const GuiOptions& options) {
  if (options.download_tokens)
    return options.download_tokens;
  return [] { return TokenDownload{{}, "未配置下载方式"}; };
}

}  // namespace

// Blocks the calling thread until the load ends; `start_token_download` is the variant that does
// not.
std::vector<TokenEntry> BotGUI::load_tokens_from_web() {
  TokenLoad loaded =
      load_token_list(downloader_of(options_), get_app_base_path() / kTokenCacheFileName);
  return report_token_load(loaded);
}

// A failure is logged but does not stop the load: whatever tokens `loaded` holds are still handed
// on. They are moved out, so the caller must not read `loaded.tokens` afterwards.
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
  // One load at a time. The flag is cleared only in `apply_token_load`, so the worker has to post
  // its result back even after a failure.
  if (token_load_running_)
    return;
  token_load_running_ = true;
  // Must come before the box is emptied: clearing and refilling change the current index, and the
  // receiver would take the message row, which has no data, as a deselection and erase the
  // configured symbol.
  disconnect_token_selection();
  token_combo->clear();
  token_combo->addItem("正在加载代币列表...");
  // Becomes null when the window is destroyed. The worker only carries it; it is tested and used
  // on the GUI thread.
  QPointer<BotGUI> window(this);
  std::thread([download = downloader_of(options_),
               cache = get_app_base_path() / kTokenCacheFileName, window,
               task = SinkRelay::Task(relay_)] {
    TokenLoad loaded;
    try {
      loaded = load_token_list(download, cache);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the program, so it becomes a failure
      // text and takes the normal reporting path.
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

// The order matters: the merge reads `listed_tokens_`, and filling the box reads the merged
// `tokens_`.
void BotGUI::apply_token_load(TokenLoad loaded) {
  token_load_running_ = false;
  listed_tokens_ = report_token_load(loaded);
  merge_token_lists();
  // Signals are blocked so that emptying the search field does not set off its receivers; the box
  // is filled once, below.
  token_search_input->blockSignals(true);
  token_search_input->clear();
  token_search_input->blockSignals(false);
  populate_token_combo();
}

void BotGUI::load_and_populate_tokens() {
  listed_tokens_ = load_tokens_from_web();
  merge_token_lists();
  token_search_input->blockSignals(true);
  token_search_input->clear();
  token_search_input->blockSignals(false);
  populate_token_combo();
}

void BotGUI::populate_token_combo() {
  disconnect_token_selection();
  token_combo->clear();
  // Returns with the receiver still disconnected, so the failure row cannot act as a selection.
  if (tokens_.empty()) {
    token_combo->addItem("加载失败");
    return;
  }
  // This row shifts the tokens by one: `tokens_[2]` sits in row 3. A filtered list has no such row
  // and starts at 0.
  token_combo->addItem("---请选择代币---");
  for (const auto& token : tokens_)
    add_token_entry(token_combo, token);
  fit_popup_to_entries(token_combo);
  // Restored before the receiver is connected, so putting the old choice back neither rewrites the
  // configuration nor logs a selection.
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
    // The validity test comes first: a row without data would give an entry with no symbol string
    // to read.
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
  // The matches are positions in `tokens_`, not rows of the box: with matches {4, 9}, row 1 shows
  // `tokens_[9]`.
  const auto matches = match_tokens(tokens_, text);
  if (matches.empty()) {
    token_combo->addItem("未找到");
  } else {
    for (std::size_t index : matches)
      add_token_entry(token_combo, tokens_[index]);
    fit_popup_to_entries(token_combo);
    select_chosen_token();
  }
  connect_token_selection();
  if (is_single_exact_match(tokens_, matches, text)) {
    // Row 0 became current when the first item was added, so this call may emit nothing; the
    // handler is therefore called directly to put the token in force.
    token_combo->setCurrentIndex(0);
    handle_token_selected(0);
  }
}

void BotGUI::refresh_token_list() {
  // A run trades the token it was started with; the list can wait for its end.
  if (bot_running_)
    return;
  // Tested here as well as in `start_token_download`, so that a repeated request does not log a
  // refresh that will not start.
  if (token_load_running_)
    return;
  log_line("SUMMARY", "▶️ 正在刷新代币列表...");
  start_token_download();
}

void BotGUI::handle_token_selected(int index) {
  // The index is -1 when the box has no current row.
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
  // Built from the base asset, not the symbol: "ALPHA_118" gives "ALPHA_118USDT".
  const std::string cancel_id = QString::fromStdString(base_asset).toUpper().toStdString() + "USDT";
  bot_config().set_token(symbol, base_asset, cancel_id);
  set_info("交易币种", QString::fromStdString(symbol));
  log_emitter_->log_signal({{"SUMMARY", fmt::format("🔹 选择代币: {}", symbol)}});
}

// Both symbol and base asset must match. A chain that is not a string, or not plain display text,
// is passed over and the search goes on; an empty result means none was found.
std::string BotGUI::chain_of_token(const std::string& symbol, const std::string& base_asset) const {
  for (const auto& token : tokens_) {
    if (token["symbol"] != symbol || token["base_asset"] != base_asset)
      continue;
    auto chain = token.find(token_figure_keys::kChain);
    if (chain != token.end() && chain->is_string() &&
        is_plain_display_text(chain->get<std::string>()))
      return chain->get<std::string>();
  }
  return {};
}

void BotGUI::load_added_tokens() {
  const ConfigFileRead read = read_config_file(_get_config_path(options_.program_dir));
  // Any other status leaves `added_tokens_` as it was.
  if (read.status == ConfigFileRead::Status::Loaded)
    added_tokens_ = read.config.added_tokens;
}

// Rebuilds `tokens_` from its two sources without changing them, so it can be repeated. Call it
// after either source changes and before filling the box.
void BotGUI::merge_token_lists() {
  std::vector<TokenEntry> added;
  for (const auto& token : added_tokens_)
    added.push_back(added_token_entry(token.symbol, token.base_asset));
  tokens_ = with_added_tokens(listed_tokens_, added);
}

void BotGUI::open_add_token_dialog() {
  if (bot_running_ || added_token_check_running_)
    return;
  QDialog dialog(this);
  dialog.setObjectName("add_token_dialog");
  dialog.setWindowTitle("添加代币");
  auto* form = new QFormLayout(&dialog);
  form->addRow(
      new QLabel("列表中没有的代币：填写其代码与交易所的基础资产编号，\n"
                 "检查通过（交易所列表中有它，或10秒内有成交）后加入列表。"));
  auto* symbol = new QLineEdit;
  symbol->setObjectName("added_symbol_input");
  symbol->setPlaceholderText("例如 KOGE");
  form->addRow("代币代码:", symbol);
  auto* base_asset = new QLineEdit;
  base_asset->setObjectName("added_base_asset_input");
  base_asset->setPlaceholderText("ALPHA_ 加数字，例如 ALPHA_118");
  form->addRow("基础资产:", base_asset);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // OK runs this check instead of closing the dialog directly, so a rejected entry leaves it open
  // with the text intact. Capturing by reference works because `exec()` keeps these locals alive
  // while the dialog is open.
  connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
    const auto typed_symbol_text = typed_symbol(symbol->text().toStdString());
    const auto typed_asset = typed_base_asset(base_asset->text().toStdString());
    if (!typed_symbol_text) {
      QMessageBox::warning(&dialog, "提示", "请填写代币代码（1 至 32 个字符）。");
      return;
    }
    if (!typed_asset) {
      QMessageBox::warning(&dialog, "提示", "基础资产须为 ALPHA_ 加数字，例如 ALPHA_118。");
      return;
    }
    dialog.accept();
    add_token_by_hand(*typed_symbol_text, *typed_asset);
  });
  dialog.exec();
}

void BotGUI::add_token_by_hand(const std::string& symbol, const std::string& base_asset) {
  if (added_token_check_running_)
    return;
  // Compares the base asset alone, over the merged list, so it finds downloaded and hand-added
  // tokens alike.
  for (const auto& token : tokens_) {
    if (token["base_asset"] == base_asset) {
      log_line("SUMMARY", fmt::format("ℹ️ 列表中已有 {}（{}）", symbol, base_asset));
      return;
    }
  }
  added_token_check_running_ = true;
  log_line("SUMMARY", fmt::format("🔎 正在检查代币 {}（{}）...", symbol, base_asset));
  QPointer<BotGUI> window(this);
  std::thread([check = options_.check_added_token, wait = options_.added_token_trade_wait, symbol,
               base_asset, window, task = SinkRelay::Task(relay_)] {
    // Starts as a refusal, which stands if no check is configured.
    AddedTokenCheck result{false, "未配置检查方式"};
    try {
      if (check)
        result = check(base_asset, wait);
    } catch (const std::exception& e) {
      result = {false, e.what()};
    }
    // Posted to the application object, not the window, which may be gone by now. The window's
    // lists and widgets are touched only inside this callback.
    QMetaObject::invokeMethod(
        qApp,
        [window, symbol, base_asset, result] {
          if (!window)
            return;
          // Cleared before the verdict is looked at, so a refused token does not block the next
          // attempt.
          window->added_token_check_running_ = false;
          if (!result.accepted) {
            window->log_line("SUMMARY", fmt::format("⚠️ 未添加代币 {}（{}）: {}", symbol,
                                                    base_asset, result.reason));
            return;
          }
          window->added_tokens_.push_back({symbol, base_asset});
          // A failed save is only logged; the token still joins the list in memory.
          if (auto error = save_added_tokens(_get_config_path(window->options_.program_dir),
                                             window->added_tokens_)) {
            window->log_line("SUMMARY", fmt::format("🚨 保存添加的代币失败: {}", *error));
          }
          window->merge_token_lists();
          window->token_search_input->blockSignals(true);
          window->token_search_input->clear();
          window->token_search_input->blockSignals(false);
          window->populate_token_combo();
          window->log_line("SUMMARY", fmt::format("✅ 已添加代币 {}（{}）: {}", symbol, base_asset,
                                                  result.reason));
        },
        Qt::QueuedConnection);
  }).detach();
}

void BotGUI::remove_current_added_token() {
  if (bot_running_)
    return;
  const QVariant data = token_combo->currentData();
  if (!data.isValid())
    return;
  // A copy, because the last log line reads it after the box has been refilled.
  const auto token = data.value<TokenEntry>();
  if (!is_added_by_hand(token))
    return;
  const std::string base_asset = token["base_asset"].get<std::string>();
  std::erase_if(added_tokens_,
                [&](const AddedToken& added) { return added.base_asset == base_asset; });
  if (auto error = save_added_tokens(_get_config_path(options_.program_dir), added_tokens_))
    log_line("SUMMARY", fmt::format("🚨 保存添加的代币失败: {}", *error));
  // A token no longer offered is no longer the choice.
  if (bot_config().BASE_ASSET() == base_asset && bot_config().SYMBOL() == token["symbol"]) {
    // Cleared before the box is refilled, since `select_chosen_token` looks up the configured
    // symbol.
    bot_config().set_SYMBOL({});
    set_info("交易币种", "-");
  }
  merge_token_lists();
  token_search_input->blockSignals(true);
  token_search_input->clear();
  token_search_input->blockSignals(false);
  populate_token_combo();
  log_line("SUMMARY",
           fmt::format("🗑️ 已移除代币 {}", token["symbol"].get<std::string>()));
}

// Call only while disconnected: a second connection would overwrite the handle of the first, and
// each selection would then be handled twice.
void BotGUI::connect_token_selection() {
  token_selection_ =
      connect(token_combo, &QComboBox::currentIndexChanged, this, &BotGUI::handle_token_selected);
}

// May be called repeatedly, as when a download start is followed by a refill: the emptied handle
// makes the second call do nothing.
void BotGUI::disconnect_token_selection() {
  if (token_selection_)
    disconnect(token_selection_);
  token_selection_ = {};
}

}  // namespace alpha
