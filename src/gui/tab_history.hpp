#pragma once

#include "gui/history_model.hpp"

#include <QFutureWatcher>
#include <QString>
#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace quorvel {

class AgentState;
class Dialogs;

// What an export to CSV ended with: the entries written, or why nothing was.
struct HistoryExportResult {
    std::size_t count = 0;
    QString error;
};

// The "Histórico" tab: the person's signature history newest first, with a search, filters by
// outcome and period, the selected entry's details with its SHA-256 to copy, an export of what
// the filters show to CSV, and the clearing of the whole history after a question.
class HistoryTab : public QWidget {
    Q_OBJECT

public:
    // Typing waits this long for the next key before the search starts over.
    static constexpr int SEARCH_DELAY_MS = 250;

    HistoryTab(
        QWidget* parent, AgentState& cfg, Dialogs& dialogs,
        HistoryModel::Clock clock = [] { return std::chrono::system_clock::now(); });
    ~HistoryTab() override;

    // Takes up the state's history when it was set or replaced (its timer calls this).
    void refresh_history();
    // The search and the two filters as the fields show them now, without waiting for typing to
    // pause.
    void apply_filter();
    void copy_sha256();
    // Asks for the file, then reads and writes on a worker thread and returns; the outcome is
    // shown once it is done.
    void export_csv();
    void clear_history();
    // Whether an export started here has not been shown yet.
    bool exporting() const { return exporting_; }

    HistoryModel* model() const { return model_; }
    QTableView* table() const { return table_; }
    QLineEdit* search_field() const { return search_; }
    QComboBox* outcome_list() const { return outcome_list_; }
    QComboBox* period_list() const { return period_list_; }
    QLabel* count_label() const { return count_; }
    QLineEdit* document_field() const { return document_; }
    QLineEdit* site_field() const { return site_; }
    QLineEdit* certificate_field() const { return certificate_; }
    QLineEdit* file_field() const { return file_; }
    QLineEdit* sha256_field() const { return sha256_; }
    QLineEdit* signed_sha256_field() const { return signed_sha256_; }
    QPushButton* copy_button() const { return copy_; }
    QPushButton* export_button() const { return export_; }
    QPushButton* clear_button() const { return clear_; }

private:
    void show_selected();
    void show_count();

    AgentState& cfg_;
    Dialogs& dialogs_;
    HistoryModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* outcome_list_ = nullptr;
    QComboBox* period_list_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* document_ = nullptr;
    QLineEdit* site_ = nullptr;
    QLineEdit* certificate_ = nullptr;
    QLineEdit* file_ = nullptr;
    QLineEdit* sha256_ = nullptr;
    QLabel* signed_caption_ = nullptr;
    QLineEdit* signed_sha256_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* clear_ = nullptr;
    QTimer* search_delay_ = nullptr;
    // Gathers the listener's calls of a burst of signatures into one reading.
    QTimer* reload_delay_ = nullptr;
    std::shared_ptr<SignatureHistory> history_;
    QFutureWatcher<HistoryExportResult>* export_watcher_ = nullptr;
    QString export_path_;
    bool exporting_ = false;

    void show_export_result();
};

}  // namespace quorvel
