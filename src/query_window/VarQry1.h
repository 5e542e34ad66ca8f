#pragma once
// The main window: every control of the program and every handler.
// Handlers live in files by subject: VarQry1.cpp (start-up, close),
// VarQry1_layout.cpp (controls), VarQry1_connect.cpp (connect, execute),
// VarQry1_files.cpp (query text and files), VarQry1_export_txt.cpp and
// VarQry1_export_xls.cpp (the two exports).
#include <QFont>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dialogs.h"
#include "query_window/sql_editor.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSessionManager;
class QSplitter;
class Exception;
class TDBGrid;
class TDBGridFilter;
class TStatusLine;
class TDBNavigator;
class TRunHistory;

class TfrmQuery : public QWidget {
    Q_OBJECT
public:
    explicit TfrmQuery(QWidget* parent = nullptr);
    ~TfrmQuery() override;

    // Controls (owned by their panels through Qt's parent chain).
    QFrame* Panel1 = nullptr; // result area
    QFrame* Panel2 = nullptr; // connection bar
    QFrame* Panel3 = nullptr; // button bar
    QFrame* Panel4 = nullptr; // query bar
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QComboBox* cbSrvName = nullptr;
    QComboBox* cbDBName = nullptr;
    QPushButton* bConnect = nullptr;
    QLineEdit* edQName = nullptr;
    TSqlEditor* memVarSel = nullptr;
    QPushButton* bExQuery = nullptr;
    QPushButton* bNewQry = nullptr;
    QPushButton* bOpenQry = nullptr;
    QPushButton* bSaveQry = nullptr;
    QPushButton* bSaveQryAs = nullptr;
    // Between the query bar and the result area; the user drags its handle.
    QSplitter* splitter = nullptr;
    static constexpr int kSplitterHandle = 5;
    // The client area at start: the outer 732 x 520 less a usual frame.
    static constexpr int kClientWidth = 732 - 8, kClientHeight = 520 - 27;
    TDBGrid* dbgVarSel = nullptr;
    // Below the grid: the rows holding a text (TDBGrid::SetFilter).
    TDBGridFilter* filterBar = nullptr;
    QLineEdit* edFilter = nullptr;
    TDBNavigator* dbnVarSel = nullptr;
    QPushButton* sbExport = nullptr;
    QPushButton* sbExportTxt = nullptr;
    QPushButton* sbClose = nullptr;
    // Below the button bar: rows, time, connection, the server's messages.
    TStatusLine* statusLine = nullptr;
    // The file dialogs (settings in VarQry1_layout.cpp); each offers again
    // the file last chosen in it.
    TFileDialog SaveDialog1{TFileDialog::Kind::Save, "SaveDialog1"}; // query Save As (bSaveQryAsClick)
    TFileDialog OpenDialog1{TFileDialog::Kind::Open, "OpenDialog1"}; // query Open (bOpenQryClick)
    TFileDialog SaveDialog2{TFileDialog::Kind::Save, "SaveDialog2"}; // text export's file (sbExportTxtClick)

    // Handlers.
    void FormCreate();
    void FormActivate();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void bConnectClick();
    void bExQueryClick();
    void bNewQryClick();
    void bOpenQryClick();
    void bSaveQryClick();
    void bSaveQryAsClick();
    void memVarSelChange();
    void sbExportClick();
    void sbExportTxtClick();
    void sbCloseClick();
    void ResetQuery();
    // The window of what was run (Ctrl+Shift+H; VarQry1_history.cpp).
    void ShowHistory();

    // The editor's text as bytes, line breaks CR LF.
    std::string EditorText() const;
    // What Execute runs: the selection when there is one, else the whole
    // text (CR LF breaks), and the editor's line that it starts on.
    struct TextToRun {
        std::string sql;
        int firstLine = 1;
    };
    TextToRun RunText() const;
    // Sets the editor's text (CR LF breaks); the change handler runs at once,
    // and not at all when the text is the one already there.
    void SetEditorText(std::string_view text);
    // The current query file (edQName) as bytes.
    std::string QueryFileName() const;
    void SetQueryFileName(std::string_view path);

    // Editor and grid a step larger (+) or smaller (-); 0 as at start.
    void Zoom(int steps);
    void ZoomReset();
    int ZoomSteps() const { return zoom_; }

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateControls();
    void CreatePanels();
    void CreateConnectionBar();
    void CreateQueryBar();
    void CreateResultArea();
    void CreateButtonBar();
    void SetFocusOrder();
    void SetFileDialogs();
    // Shows the dialog in the folder of queryFile, or without one in the
    // folder last chosen in a file dialog (kept across runs); a confirmed
    // choice's folder is kept, where it can be.
    bool ExecuteInFolder(TFileDialog& dlg, const std::string& queryFile);
    // Caption "Connect", Execute disabled, both names editable.
    void NotConnectedLook();
    // The catalogue for completion, read in the background when the editor
    // first wants it on a connection (once more after a read that failed).
    void OfferNamesOfDatabase();
    void WireEvents();
    void WireKeys();
    void WireEditorKeys();
    // The line a failure names, marked in the editor (until the next edit);
    // the failure counts lines from the editor's line firstLine.
    void MarkErrorLine(const Exception& e, int firstLine);
    void ApplyZoom();
    void EditorTextChanged();
    QString RawEditorText() const;
    void CommitDataRequest(QSessionManager& manager);
    // sql, run since started, kept in the history with what the status line says.
    void RecordRun(const std::string& sql, std::chrono::steady_clock::time_point started, bool failed);

    bool activated_ = false;
    bool sessionEnding_ = false; // the session's end was announced: closing asks and resets nothing
    QString lastEditorText_;     // to tell a real change from a repeated set
    int zoom_ = 0;
    int wheelAngle_ = 0;          // of Ctrl+wheel, short of a whole step
    unsigned namesAsked_ = 0;     // the read whose names the editor waits for
    QFont editorFont_, gridFont_; // as at start, before any zoom
    std::unique_ptr<TRunHistory> history_;
};

// The program-wide main window (owned by main()).
extern TfrmQuery* frmQuery;
