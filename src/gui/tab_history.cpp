/*
 * Shows the signature history in a filtered table, with the details of the current row below it,
 * and exports or clears it. A timer polls the agent state for its history object; once one is
 * taken up, its listener brings every change back to the GUI thread, where a short delay leads to
 * a model reload. Filter changes go through apply_filter() into the model, and the model's signals
 * in turn refresh the count and the details. An export runs on a worker thread with its own copies
 * of what it needs, and its result comes back through a future watcher. Dialogs may outlive the
 * tab, so code that follows one checks that the tab still exists before it touches a member.
 */
#include "gui/tab_history.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "state/agent_state.hpp"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

const char* const LOGGER = "quorvel.gui.history";

// Groups digits the Brazilian way and handles the singular: 1 gives "1 entrada", 0 gives "0
// entradas" and 1234 gives "1.234 entradas".
QString count_text(std::size_t count) {
    const QString number =
        QLocale(QLocale::Portuguese, QLocale::Brazil).toString(static_cast<qulonglong>(count));
    return count == 1 ? QStringLiteral("1 entrada") : number + QStringLiteral(" entradas");
}

QLineEdit* detail_field(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    field->setFrame(false);
    field->setText(QStringLiteral("—"));
    return field;
}

// Runs on a worker thread, so it touches no widget and turns standard exceptions into the error
// text. An empty error is what show_export_result() takes as success.
HistoryExportResult export_entries(const SignatureHistory& history, const HistoryMatcher& matcher,
                                   const QString& path) {
    HistoryExportResult result;
    try {
        // The reading takes a stop flag; this one stays false, so an export is not cut short.
        const std::atomic<bool> never{false};
        const std::vector<HistoryEntry> entries = read_matching(history, matcher, never);
        // The whole CSV is built in memory before the file is opened, so an error while reading
        // the history never reaches the disk.
        std::ostringstream out;
        write_history_csv(out, entries);
        const std::string bytes = out.str();
        // Written beside and put in place whole: a failure halfway leaves the chosen file as
        // it was.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size()) ||
            !file.commit()) {
            result.error = file.errorString();
            return result;
        }
        // Set only after commit() succeeded, so a failed export reports zero entries along with
        // its error.
        result.count = entries.size();
    } catch (const std::exception& e) {
        result.error = qstr(clean_text(e.what()));
    }
    return result;
}

}  // namespace

HistoryTab::HistoryTab(QWidget* parent, AgentState& cfg, Dialogs& dialogs,
                       HistoryModel::Clock clock)
    : QWidget(parent), cfg_(cfg), dialogs_(dialogs) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto* filters = new QHBoxLayout();
    filters->setSpacing(6);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Buscar site, documento ou certificado"));
    search_->setClearButtonEnabled(true);
    filters->addWidget(search_, 1);
    outcome_list_ = new QComboBox(this);
    // -1 lies outside the outcome values and stands for "no outcome filter"; apply_filter() sets
    // the filter only for values of zero or more.
    outcome_list_->addItem(QStringLiteral("Todos"), -1);
    for (const HistoryOutcome outcome :
         {HistoryOutcome::signed_ok, HistoryOutcome::declined, HistoryOutcome::timed_out,
          HistoryOutcome::abandoned, HistoryOutcome::failed}) {
        // The enum value travels as item data, so the order of the list can change without
        // affecting the filter.
        outcome_list_->addItem(qstr(history_outcome_label(outcome)), static_cast<int>(outcome));
    }
    filters->addWidget(outcome_list_);
    period_list_ = new QComboBox(this);
    period_list_->addItem(QStringLiteral("Todo o período"), static_cast<int>(HistoryPeriod::all));
    period_list_->addItem(QStringLiteral("Hoje"), static_cast<int>(HistoryPeriod::today));
    period_list_->addItem(QStringLiteral("Últimos 7 dias"),
                          static_cast<int>(HistoryPeriod::last_7_days));
    period_list_->addItem(QStringLiteral("Últimos 30 dias"),
                          static_cast<int>(HistoryPeriod::last_30_days));
    filters->addWidget(period_list_);
    column->addLayout(filters);

    model_ = new HistoryModel(this, std::move(clock));
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    table_ = new QTableView(splitter);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    // Rows of one height: the view never measures the rows it does not show.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
    // The five columns fit the window's default width: the date and the outcome take what they
    // need, the three texts from outside share the rest.
    QHeaderView* header = table_->horizontalHeader();
    const QFontMetrics metrics = table_->fontMetrics();
    // This call sets every column, so it has to come before the two exceptions below or it would
    // overwrite them.
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(HistoryModel::date_column, QHeaderView::Fixed);
    header->setSectionResizeMode(HistoryModel::outcome_column, QHeaderView::Interactive);
    // The width is measured from a sample text in the table's own font, so it follows the font
    // size; the 14 pixels leave room for the cell's padding.
    table_->setColumnWidth(HistoryModel::date_column,
                           metrics.horizontalAdvance(QStringLiteral("00/00/0000 00:00:00")) + 14);
    table_->setColumnWidth(HistoryModel::outcome_column,
                           metrics.horizontalAdvance(QStringLiteral("Sem resposta")) + 14);
    splitter->addWidget(table_);

    auto* details = new QWidget(splitter);
    auto* grid = new QGridLayout(details);
    grid->setContentsMargins(0, 4, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // Adds one caption and field pair, stores the field in the member passed by reference and
    // moves row on to the next free line. The label is returned for the one caption that has to be
    // hidden later.
    auto add_detail = [&](const QString& caption, QLineEdit*& field) {
        auto* label = left_label(caption, details);
        grid->addWidget(label, row, 0);
        field = detail_field(details);
        grid->addWidget(field, row, 1);
        ++row;
        return label;
    };
    add_detail(QStringLiteral("Documento:"), document_);
    add_detail(QStringLiteral("Site:"), site_);
    add_detail(QStringLiteral("Certificado:"), certificate_);
    add_detail(QStringLiteral("Detalhes:"), file_);
    add_detail(QStringLiteral("SHA-256:"), sha256_);
    copy_ = new QPushButton(QStringLiteral("Copiar SHA-256"), details);
    copy_->setEnabled(false);
    // row already points past the SHA-256 line: after five calls it is 5, so the button lands in
    // row 4, beside the hash it copies.
    grid->addWidget(copy_, row - 1, 2);
    signed_caption_ = add_detail(QStringLiteral("PDF assinado:"), signed_sha256_);
    signed_sha256_->setToolTip(QStringLiteral("SHA-256 do PDF assinado"));
    // The signed hash starts hidden and appears only for entries that have one, see
    // show_selected().
    signed_caption_->hide();
    signed_sha256_->hide();
    // The empty row after the last field takes the spare height, which keeps the fields together
    // at the top.
    grid->setRowStretch(row, 1);
    splitter->addWidget(details);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    column->addWidget(splitter, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(6);
    count_ = left_label(QString(), this);
    buttons->addWidget(count_, 1);
    export_ = new QPushButton(QStringLiteral("Exportar CSV…"), this);
    buttons->addWidget(export_);
    clear_ = new QPushButton(QStringLiteral("Limpar histórico…"), this);
    buttons->addWidget(clear_);
    column->addLayout(buttons);

    search_delay_ = new QTimer(this);
    search_delay_->setSingleShot(true);
    search_delay_->setInterval(SEARCH_DELAY_MS);
    reload_delay_ = new QTimer(this);
    reload_delay_->setSingleShot(true);
    reload_delay_->setInterval(100);
    export_watcher_ = new QFutureWatcher<HistoryExportResult>(this);

    // Starting a running single-shot timer restarts it, so the search runs once after the last key
    // and not for each one.
    connect(search_, &QLineEdit::textChanged, search_delay_, qOverload<>(&QTimer::start));
    connect(search_delay_, &QTimer::timeout, this,
            [this] { guard_event_handler("history_search", [this] { apply_filter(); }); });
    for (QComboBox* list : {outcome_list_, period_list_}) {
        // Connected after the lists were filled, since adding the first item changes the current
        // index and would already run the filter.
        connect(list, &QComboBox::currentIndexChanged, this,
                [this] { guard_event_handler("history_filter", [this] { apply_filter(); }); });
    }
    connect(reload_delay_, &QTimer::timeout, this,
            [this] { guard_event_handler("history_reload", [this] { model_->reload(); }); });
    connect(model_, &HistoryModel::loading_changed, this,
            [this] { guard_event_handler("history_count", [this] { show_count(); }); });
    // A model reset clears the selection without emitting currentRowChanged, so the details of a
    // row that is gone would stay on screen without this connection.
    connect(model_, &QAbstractItemModel::modelReset, this,
            [this] { guard_event_handler("history_selection", [this] { show_selected(); }); });
    // setModel() replaces the table's selection model, so this connection is valid only because
    // the model was set earlier. Setting another model later would need it made again.
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { guard_event_handler("history_selection", [this] { show_selected(); }); });
    connect(copy_, &QPushButton::clicked, this,
            [this] { guard_event_handler("copy_sha256", [this] { copy_sha256(); }); });
    connect(export_, &QPushButton::clicked, this,
            [this] { guard_event_handler("export_csv", [this] { export_csv(); }); });
    connect(clear_, &QPushButton::clicked, this,
            [this] { guard_event_handler("clear_history", [this] { clear_history(); }); });
    connect(export_watcher_, &QFutureWatcher<HistoryExportResult>::finished, this,
            [this] { guard_event_handler("export_csv", [this] { show_export_result(); }); });

    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this,
            [this] { guard_event_handler("refresh_history", [this] { refresh_history(); }); });
    // A tick costs little: refresh_history() returns at once while the state still holds the same
    // history object.
    poll->start(1000);
    // Both buttons start disabled, and refresh_history() enables them when there is a history to
    // work on.
    export_->setEnabled(false);
    clear_->setEnabled(false);
    show_count();
    refresh_history();
}

// The history is shared and can outlive the tab, so the listener is taken back here.
HistoryTab::~HistoryTab() {
    if (history_) {
        history_->set_listener({});
    }
}

// Compares the object and not its contents: new entries arrive through the listener, while this
// method handles only a history that was set, replaced or removed. The old history loses its
// listener before the new one gets its own, otherwise entries written to the old one would keep
// triggering reloads.
void HistoryTab::refresh_history() {
    std::shared_ptr<SignatureHistory> history = cfg_.history();
    if (history == history_) {
        return;
    }
    if (history_) {
        history_->set_listener({});
    }
    history_ = std::move(history);
    if (history_) {
        // Called on the thread that wrote the entry: the reading starts over on the GUI thread,
        // and only while the tab is still there.
        const QPointer<HistoryTab> self(this);
        history_->set_listener([self] {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) {
                return;
            }
            // The application is the context object, not the tab, because this code may run on
            // another thread while the tab is being destroyed. The QPointer is tested inside the
            // queued call, on the thread that also destroys the tab, so the tab cannot vanish
            // between the test and its use.
            QMetaObject::invokeMethod(
                app,
                [self] {
                    if (self) {
                        self->reload_delay_->start();
                    }
                },
                Qt::QueuedConnection);
        });
    }
    // A history replaced during an export must not enable the button again before that export has
    // been shown.
    export_->setEnabled(history_ != nullptr && !exporting_);
    clear_->setEnabled(history_ != nullptr);
    model_->set_history(history_);
}

void HistoryTab::apply_filter() {
    // A search still waiting for its delay is covered by this call; left running, the timer would
    // start the same search a second time.
    search_delay_->stop();
    HistoryFilter filter;
    filter.text = search_->text();
    const int outcome = outcome_list_->currentData().toInt();
    if (outcome >= 0) {
        filter.outcome = static_cast<HistoryOutcome>(outcome);
    }
    filter.period = static_cast<HistoryPeriod>(period_list_->currentData().toInt());
    model_->set_filter(std::move(filter));
}

// The order of the cases matters: a reading in progress is reported before an incomplete list, and
// only a complete list with no rows can claim that nothing was found.
void HistoryTab::show_count() {
    const int rows = model_->rowCount();
    const auto count = static_cast<std::size_t>(rows);
    if (!model_->history()) {
        count_->setText(QStringLiteral("Nenhuma entrada."));
    } else if (model_->loading()) {
        count_->setText(rows == 0 ? QStringLiteral("Lendo o histórico…")
                                  : count_text(count) + QStringLiteral(", lendo mais…"));
    } else if (!model_->complete()) {
        count_->setText(count_text(count) + QStringLiteral(" (role para ver mais)"));
    } else if (rows == 0) {
        const HistoryFilter& filter = model_->filter();
        // Tells an empty history from a filter without matches. Text made only of spaces does not
        // count as a filter.
        const bool filtered = !filter.text.trimmed().isEmpty() || filter.outcome ||
                              filter.period != HistoryPeriod::all;
        count_->setText(filtered ? QStringLiteral("Nenhuma entrada encontrada.")
                                 : QStringLiteral("Nenhuma entrada."));
    } else {
        count_->setText(count_text(count));
    }
}

void HistoryTab::show_selected() {
    const QModelIndex current = table_->selectionModel()->currentIndex();
    // Reached with no current row too, for instance after a reset, so the fields go back to the
    // dash and the copy button is disabled.
    if (!current.isValid() || current.row() >= model_->rowCount()) {
        for (QLineEdit* field : {document_, site_, certificate_, file_, sha256_, signed_sha256_}) {
            field->setText(QStringLiteral("—"));
        }
        signed_caption_->hide();
        signed_sha256_->hide();
        copy_->setEnabled(false);
        return;
    }
    const HistoryEntry& entry = model_->entry(current.row());
    document_->setText(qstr(clean_text(entry.document)));
    site_->setText(qstr(clean_text(entry.site())));
    QString certificate = history_certificate_text(entry.certificate);
    if (entry.certificate && !entry.certificate->id.empty()) {
        certificate += QStringLiteral(" — id ") + qstr(clean_text(entry.certificate->id));
    }
    certificate_->setText(certificate);
    file_->setText(qstr(format_size_pt_br(entry.size)) + QStringLiteral(" · ") +
                   qstr(format_label(entry.format)) + QStringLiteral(" · ") +
                   history_outcome_text(entry));
    sha256_->setText(qstr(clean_text(entry.sha256)));
    const bool has_signed = !entry.signed_sha256.empty();
    signed_sha256_->setText(has_signed ? qstr(clean_text(entry.signed_sha256))
                                       : QStringLiteral("—"));
    signed_caption_->setVisible(has_signed);
    signed_sha256_->setVisible(has_signed);
    copy_->setEnabled(!entry.sha256.empty());
    // setText() leaves the cursor at the end, which would show the tail of a long value; moving it
    // to 0 shows the beginning.
    for (QLineEdit* field : {document_, site_, certificate_, sha256_, signed_sha256_}) {
        field->setCursorPosition(0);
    }
}

void HistoryTab::copy_sha256() {
    const QModelIndex current = table_->selectionModel()->currentIndex();
    // The method is public and can be called without the button, so it checks the row itself and
    // does not rely on the button being disabled.
    if (!current.isValid() || current.row() >= model_->rowCount()) {
        return;
    }
    QApplication::clipboard()->setText(qstr(model_->entry(current.row()).sha256));
}

void HistoryTab::export_csv() {
    if (exporting_ || !history_) {
        return;
    }
    // What the fields show is what is exported, even when typing has not paused yet.
    if (search_delay_->isActive()) {
        apply_filter();
    }
    // The window, and this tab with it, may be destroyed while the dialog is open (quit).
    const QPointer<HistoryTab> alive(this);
    const auto path =
        dialogs_.save_file(window(), QStringLiteral("Exportar histórico"),
                           QStringLiteral("Planilha CSV (*.csv)"), QStringLiteral("csv"));
    // The dialog runs its own event loop, so everything tested above may have changed by now.
    // alive comes first because the other two are members and cannot be read once the tab is gone.
    if (!alive || !path || exporting_ || !history_) {
        return;
    }
    exporting_ = true;
    export_->setEnabled(false);
    export_path_ = *path;
    // The worker gets copies: the shared pointer keeps the history alive even if the tab drops it,
    // and matcher and path stay as they were when the export began, whatever the person changes in
    // the fields meanwhile.
    export_watcher_->setFuture(
        QtConcurrent::run([history = history_, matcher = model_->matcher(), path = *path] {
            return export_entries(*history, matcher, path);
        }));
}

void HistoryTab::show_export_result() {
    // Reset before any dialog opens and before the early return below, so a failed export can be
    // tried again.
    exporting_ = false;
    export_->setEnabled(history_ != nullptr);
    const HistoryExportResult result = export_watcher_->result();
    if (!result.error.isEmpty()) {
        logging::get(LOGGER)->warn("history.export_failed reason={}",
                                   sanitize_for_log(ustr(result.error)));
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível exportar o histórico:\n") + result.error);
        return;
    }
    logging::get(LOGGER)->info("history.exported entries={}", result.count);
    dialogs_.information(window(), QStringLiteral("Histórico exportado"),
                         count_text(result.count) +
                             (result.count == 1 ? QStringLiteral(" gravada em:\n")
                                                : QStringLiteral(" gravadas em:\n")) +
                             export_path_);
}

void HistoryTab::clear_history() {
    // The local copy fixes which history is cleared: the one the question was asked about.
    // refresh_history() may replace the member while the dialog is open, and the tab itself may go
    // away.
    const std::shared_ptr<SignatureHistory> history = history_;
    if (!history) {
        return;
    }
    const QPointer<HistoryTab> alive(this);
    const bool yes = dialogs_.ask_yes_no(
        window(), QStringLiteral("Limpar histórico"),
        QStringLiteral("Apagar todo o histórico de assinaturas deste computador?\n\nAs entradas "
                       "apagadas não podem ser recuperadas. Os arquivos assinados não são "
                       "alterados."));
    if (!yes) {
        return;
    }
    history->clear();
    logging::get(LOGGER)->info("history.cleared");
    // Clearing needs only the local pointer, while the model belongs to the tab and may have been
    // destroyed with it.
    if (alive) {
        model_->reload();
    }
}

}  // namespace quorvel
