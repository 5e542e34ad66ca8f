#include "platform/automation/calc_application.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheetView.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/exc_hlp.hxx>

#include "platform/automation/cell_text.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/office_process.h"
#include "platform/automation/uno_bridge.h"
#include "platform/db/valuetext.h"
#include "platform/exceptions.h"
#include "platform/work.h"

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// The message of the UNO failure being handled, or its type when it has none.
std::string CaughtUnoMessage(const css::uno::Exception& e)
{
    if (!e.Message.isEmpty()) return ToUtf8(e.Message);
    return ToUtf8(cppu::getCaughtException().getValueTypeName());
}

// Runs a piece of UNO work; the office's refusals become EOleException.
template <class F>
decltype(auto) Remote(F&& work)
{
    try {
        return work();
    } catch (const css::uno::Exception& e) {
        throw EOleException(CaughtUnoMessage(e));
    }
}

bool IsGetLike(unsigned flags) { return (flags & (DispatchMethod | DispatchPropertyGet)) != 0; }

// The automation worker, which makes every UNO call: the session's, or one
// of the objects' own without a session. The interface thread waits for each
// call through the dialogs seam, as part of the work the handler named
// (AutomationWorkScope) or as work of its own.
class UnoThread {
public:
    UnoThread()
    {
        AutomationSession* session = AutomationSession::Current();
        worker_ = session ? session->Worker() : NewAutomationWorker();
    }

    // Runs job on the worker without waiting.
    void Post(std::function<void()> job) const { worker_->Post(std::move(job)); }

    // mayAbandon: a cancel that the call does not answer within the grace
    // leaves it running on the worker (it then owns what it captured).
    void Run(const char* activity, std::function<void()> job, bool mayAbandon = false) const
    {
        if (worker_->OnWorkerThread()) {
            job();
            return;
        }
        AutomationSession* session = AutomationSession::Current();
        TWork* none = nullptr;
        TWorkScope scope(session ? session->WorkSlot() : none, activity);
        TWork& work = scope.Work();
        work.SetStop({.mayAbandon = mayAbandon});
        struct Clear {
            TWork& work;
            ~Clear() { work.ClearStop(); }
        } clear{work};
        worker_->Run(work, std::move(job));
    }

    // A T whose last owner, wherever it lets go, hands it to the worker to
    // be destroyed there (it holds UNO references).
    template <class T, class... A>
    std::shared_ptr<T> Make(A&&... args) const
    {
        auto owned = std::make_unique<T>(std::forward<A>(args)...);
        return std::shared_ptr<T>(owned.release(),
                                  [worker = worker_](T* made) { worker->Release(std::shared_ptr<T>(made)); });
    }

private:
    std::shared_ptr<TWorker> worker_;
};

// ---- the office and our UNO connection to it ----

class OfficeConnection {
public:
    explicit OfficeConnection(const CalcOptions& options);
    OfficeConnection(const OfficeConnection&) = delete;
    OfficeConnection& operator=(const OfficeConnection&) = delete;
    // An office we started without windows ends with us; any other stays.
    ~OfficeConnection();

    const Reference<css::frame::XDesktop2>& Desktop() const { return desktop_; }
    bool Headless() const { return headless_; }
    // Whether the office still answers.
    bool Alive();
    OfficeInfo Info();

private:
    bool TryConnect();
    void ConnectStarted(std::chrono::steady_clock::time_point deadline);
    void EndOurOffice() noexcept;

    std::string profileDir_;
    std::string pipeName_;
    bool headless_ = true;
    std::unique_ptr<UnoBridge> bridge_;
    std::unique_ptr<OfficeProcess> process_;   // none when we joined a running office
    Reference<css::frame::XDesktop2> desktop_; // goes before the bridge
};

OfficeConnection::OfficeConnection(const CalcOptions& options)
{
    const std::string soffice = options.soffice.empty() ? FindSoffice() : options.soffice;
    if (!OfficeInstalled(soffice)) ThrowInvalidClassString();
    try {
        bridge_ = std::make_unique<UnoBridge>();
    } catch (const css::uno::Exception&) {
        ThrowInvalidClassString();
    } catch (const cppu::BootstrapException&) {
        ThrowInvalidClassString();
    }
    profileDir_ = UserProfileDir();
    pipeName_ = OfficePipeName(profileDir_);
    headless_ = !OfficeCanShowWindows(soffice);
    if (TryConnect()) return; // an office already listens for us
    // A start that meets an office just ending fails at once, handing over
    // to it; the next one finds none and becomes the office.
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    for (int attempt = 1;; ++attempt) {
        process_ = std::make_unique<OfficeProcess>(soffice, profileDir_, headless_);
        try {
            ConnectStarted(deadline);
            return;
        } catch (...) {
            const bool again = attempt < 2 && process_->Failed() && std::chrono::steady_clock::now() < deadline;
            process_->Kill();
            if (!again) throw;
        }
    }
}

OfficeConnection::~OfficeConnection()
{
    if (process_ && process_->Headless() && process_->RunsTheOffice()) EndOurOffice();
}

bool OfficeConnection::TryConnect()
{
    try {
        desktop_ = css::frame::Desktop::create(
            bridge_->Resolve("uno:pipe,name=" + pipeName_ + ";urp;StarOffice.ComponentContext"));
        return true;
    } catch (const css::uno::Exception&) {
        return false; // nobody listens there (yet), or it went away
    }
}

// Bounded: gives up when the start fails or the timeout passes. A start
// that handed the pipe to the running office ends well before that office
// listens, so only a failed end counts.
void OfficeConnection::ConnectStarted(std::chrono::steady_clock::time_point deadline)
{
    while (!TryConnect()) {
        if (process_->Failed() || std::chrono::steady_clock::now() >= deadline) ThrowServerExecutionFailed();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool OfficeConnection::Alive()
{
    try {
        desktop_->getCurrentFrame();
        return true;
    } catch (const css::uno::RuntimeException&) {
        return false;
    }
}

// Nobody can reach its documents: they are closed unsaved, then the office
// is asked to end as a user ends it; the watcher sees that it does.
void OfficeConnection::EndOurOffice() noexcept
{
    try {
        auto components = desktop_->getComponents()->createEnumeration();
        while (components->hasMoreElements()) {
            Reference<css::util::XCloseable> doc(components->nextElement(), UNO_QUERY);
            if (doc.is()) doc->close(true);
        }
        desktop_->terminate();
    } catch (const css::uno::Exception&) {
        // gone already, or it went while answering: the watcher ends it
    }
    desktop_.clear();
    bridge_.reset();
    process_->AskedToEnd();
}

OfficeInfo OfficeConnection::Info()
{
    const bool ours = process_ && process_->RunsTheOffice();
    return {ours ? process_->ProcessGroup() : -1, pipeName_, profileDir_, headless_, ours};
}

// The run's one connection, made anew when its office has gone; without a
// session, each application object has its own.
std::shared_ptr<OfficeConnection> SharedConnection(const CalcOptions& options)
{
    AutomationSession* session = AutomationSession::Current();
    if (!session) return std::make_shared<OfficeConnection>(options);
    auto& slot = session->Shared("Excel.Application " + options.soffice + " " + UserProfileDir());
    auto connection = std::static_pointer_cast<OfficeConnection>(slot);
    if (connection && connection->Alive()) return connection;
    slot.reset(); // an office we started and lost: its watcher ends it
    connection = std::make_shared<OfficeConnection>(options);
    slot = connection;
    return connection;
}

// ---- one sheet's buffered cell writes ----

// Puts are buffered on the interface thread; every block goes to the office
// on the worker.
class SheetWriter {
public:
    SheetWriter(UnoThread uno, std::shared_ptr<OfficeConnection> connection, Reference<css::sheet::XSpreadsheet> sheet,
                Reference<css::util::XNumberFormatsSupplier> formats, std::int32_t rows, std::int32_t columns)
        : uno_(std::move(uno)), connection_(std::move(connection)), sheet_(std::move(sheet)),
          formats_(std::move(formats)), rows_(rows), columns_(columns), valueFormat_(ValueFormat::FromLocale())
    {}
    SheetWriter(const SheetWriter&) = delete;
    SheetWriter& operator=(const SheetWriter&) = delete;
    ~SheetWriter() { FlushQuietly(); }

    void CheckCell(std::int32_t row, std::int32_t column) const
    {
        if (row < 1 || column < 1 || column > columns_) ThrowBadIndex();
        if (row > rows_) throw ESheetFull(rows_);
    }
    void Put(std::int32_t row, std::int32_t column, const Variant& value);
    void Flush();
    // Flushes, then fits the widths of the columns written to their contents.
    void Finish();

private:
    struct Entry {
        std::int32_t row;
        std::int32_t column;
        Any value;
        int format = -1; // a DateTimeKind: shown as the grid shows it
    };
    // About 25 ms of the office's work per block; a block is only cut where
    // a new row begins.
    static constexpr std::size_t kBlockCells = 8192;

    Entry CellValue(std::int32_t row, std::int32_t column, const Variant& value) const;
    std::int32_t FormatKey(int kind);
    void ShowAsDates(std::size_t first, std::int32_t rows, std::int32_t width);
    void FlushHere();
    void FlushQuietly() noexcept;
    void SortPending();
    void WriteBlock(std::size_t first, std::int32_t rows, std::int32_t width);

    UnoThread uno_;
    std::shared_ptr<OfficeConnection> connection_;
    Reference<css::sheet::XSpreadsheet> sheet_;
    Reference<css::util::XNumberFormatsSupplier> formats_;
    std::int32_t rows_;
    std::int32_t columns_;
    ValueFormat valueFormat_; // how the grid shows dates and times
    std::array<std::int32_t, 3> formatKeys_{-1, -1, -1};
    std::vector<Entry> pending_;
    bool inOrder_ = true;          // pending_ strictly by row, then column
    std::int32_t usedColumns_ = 0; // the rightmost column put
    std::string failure_;          // once the office failed, every later write does
};

SheetWriter::Entry SheetWriter::CellValue(std::int32_t row, std::int32_t column, const Variant& value) const
{
    switch (value.kind()) {
    case Variant::Kind::Empty: return {row, column, Any(rtl::OUString())}; // a void element would be #N/A
    case Variant::Kind::Boolean: return {row, column, Any(value.AsBoolean() ? 1.0 : 0.0)};
    case Variant::Kind::Integer: return {row, column, Any(static_cast<double>(value.AsInteger()))};
    case Variant::Kind::String:
        if (auto n = PlainNumber(value.AsString())) return {row, column, Any(*n)};
        // As the sheet takes a date typed in: a date value, shown alike.
        if (auto d = DateTimeValue(value.AsString(), valueFormat_))
            return {row, column, Any(d->serial), static_cast<int>(d->kind)};
        return {row, column, Any(ToOUString(value.AsString()))};
    case Variant::Kind::Object: break;
    }
    ThrowTypeMismatch();
}

void SheetWriter::Put(std::int32_t row, std::int32_t column, const Variant& value)
{
    CheckCell(row, column);
    Entry cell = CellValue(row, column, value);
    if (!failure_.empty()) throw EOleException(failure_);
    if (pending_.size() >= kBlockCells && pending_.back().row != row) Flush();
    if (!pending_.empty()) {
        const Entry& last = pending_.back();
        inOrder_ = inOrder_ && (last.row < row || (last.row == row && last.column < column));
    }
    pending_.push_back(std::move(cell));
    usedColumns_ = std::max(usedColumns_, column);
}

void SheetWriter::FlushQuietly() noexcept
{
    try {
        Flush();
    } catch (const Exception&) {
        // remembered in failure_; nobody to tell here
    }
}

// By row and column; of several puts into one cell the last one stays.
void SheetWriter::SortPending()
{
    if (inOrder_) return;
    std::stable_sort(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    std::vector<Entry> unique;
    unique.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const bool overwritten = i + 1 < pending_.size() && pending_[i + 1].row == pending_[i].row &&
                                 pending_[i + 1].column == pending_[i].column;
        if (!overwritten) unique.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(unique);
    inOrder_ = true;
}

void SheetWriter::Flush()
{
    if (!failure_.empty()) throw EOleException(failure_);
    if (pending_.empty()) return;
    uno_.Run("Sending cells to the spreadsheet", [this] { FlushHere(); });
}

void SheetWriter::Finish()
{
    Flush();
    if (usedColumns_ == 0) return;
    uno_.Run("Sending cells to the spreadsheet", [this] {
        Remote([&] {
            Reference<css::table::XColumnRowRange> range(sheet_->getCellRangeByPosition(0, 0, usedColumns_ - 1, 0),
                                                         UNO_QUERY_THROW);
            Reference<css::beans::XPropertySet> columns(range->getColumns(), UNO_QUERY_THROW);
            columns->setPropertyValue("OptimalWidth", Any(true));
        });
    });
}

void SheetWriter::FlushHere()
{
    SortPending();
    try {
        // Rectangles that hold only cells that were put: a run of adjacent
        // cells in a row, stacked with the rows below it as long as each of
        // them is exactly the same run.
        const std::size_t n = pending_.size();
        std::size_t i = 0;
        while (i < n) {
            const std::int32_t row = pending_[i].row;
            std::size_t j = i;
            while (j + 1 < n && pending_[j + 1].row == row && pending_[j + 1].column == pending_[j].column + 1) ++j;
            const std::int32_t width = static_cast<std::int32_t>(j - i + 1);
            const bool wholeRow = (i == 0 || pending_[i - 1].row != row) && (j + 1 == n || pending_[j + 1].row != row);
            std::int32_t rows = 1;
            std::size_t next = j + 1;
            while (wholeRow && next + width <= n) {
                // Columns rise strictly within a row, so equal ends mean the
                // same run.
                const std::size_t last = next + width - 1;
                const bool sameRun = pending_[next].row == row + rows && pending_[next].column == pending_[i].column &&
                                     pending_[last].row == row + rows && pending_[last].column == pending_[j].column &&
                                     (last + 1 == n || pending_[last + 1].row != row + rows);
                if (!sameRun) break;
                ++rows;
                next += width;
            }
            WriteBlock(i, rows, width);
            i = next;
        }
    } catch (const Exception& e) {
        failure_ = e.Message();
        pending_.clear();
        throw;
    }
    pending_.clear();
    inOrder_ = true;
}

void SheetWriter::WriteBlock(std::size_t first, std::int32_t rows, std::int32_t width)
{
    Sequence<Sequence<Any>> data(rows);
    auto* out = data.getArray();
    std::size_t k = first;
    for (std::int32_t r = 0; r < rows; ++r) {
        out[r].realloc(width);
        auto* cells = out[r].getArray();
        for (std::int32_t c = 0; c < width; ++c) cells[c] = std::move(pending_[k++].value);
    }
    const Entry& topLeft = pending_[first];
    Remote([&] {
        Reference<css::sheet::XCellRangeData> range(sheet_->getCellRangeByPosition(topLeft.column - 1, topLeft.row - 1,
                                                                                   topLeft.column + width - 2,
                                                                                   topLeft.row + rows - 2),
                                                    UNO_QUERY_THROW);
        range->setDataArray(data);
    });
    ShowAsDates(first, rows, width);
}

std::int32_t SheetWriter::FormatKey(int kind)
{
    std::int32_t& key = formatKeys_[static_cast<std::size_t>(kind)];
    if (key < 0) {
        const rtl::OUString code = ToOUString(DateTimeFormatCode(static_cast<DateTimeKind>(kind), valueFormat_));
        const css::lang::Locale english("en", "US", "");
        Reference<css::util::XNumberFormats> formats = formats_->getNumberFormats();
        key = formats->queryKey(code, english, false);
        if (key < 0) key = formats->addNew(code, english);
    }
    return key;
}

// Date cells get their format by runs down a column: a date column of a
// block costs one call.
void SheetWriter::ShowAsDates(std::size_t first, std::int32_t rows, std::int32_t width)
{
    const Entry& topLeft = pending_[first];
    for (std::int32_t c = 0; c < width; ++c) {
        std::int32_t r = 0;
        while (r < rows) {
            const int format = pending_[first + static_cast<std::size_t>(r * width + c)].format;
            std::int32_t end = r + 1;
            while (end < rows && pending_[first + static_cast<std::size_t>(end * width + c)].format == format) ++end;
            if (format >= 0) {
                Remote([&] {
                    const std::int32_t column = topLeft.column - 1 + c;
                    Reference<css::beans::XPropertySet> cells(
                        sheet_->getCellRangeByPosition(column, topLeft.row - 1 + r, column, topLeft.row - 2 + end),
                        UNO_QUERY_THROW);
                    cells->setPropertyValue("NumberFormat", Any(FormatKey(format)));
                });
            }
            r = end;
        }
    }
}

// ---- the automation objects ----

// Made, used and destroyed on the worker.
struct CalcState {
    CalcState(UnoThread uno, const CalcOptions& options)
        : uno(std::move(uno)), options(options), connection(SharedConnection(options))
    {}

    UnoThread uno;
    CalcOptions options;
    std::shared_ptr<OfficeConnection> connection;
    bool visible = false;
    std::vector<Reference<css::frame::XModel>> documents; // made by Add
    std::shared_ptr<SheetWriter> activeSheet;
};

class CalcCell : public TableDispatch {
public:
    CalcCell(std::shared_ptr<SheetWriter> sheet, std::int32_t row, std::int32_t column)
        : TableDispatch(kMembers), sheet_(std::move(sheet)), row_(row), column_(column)
    {}
    Variant Invoke(int, unsigned flags, std::span<const Variant> args) override
    {
        if (!(flags & DispatchPropertyPut)) ThrowMemberNotFound();
        ExpectArgCount(args, 1);
        sheet_->Put(row_, column_, args[0]);
        return {};
    }

private:
    static constexpr std::array<DispatchMember, 1> kMembers{{{"value", 1}}};
    std::shared_ptr<SheetWriter> sheet_;
    std::int32_t row_;
    std::int32_t column_;
};

class CalcWorkbooks : public TableDispatch {
public:
    explicit CalcWorkbooks(std::shared_ptr<CalcState> state) : TableDispatch(kMembers), state_(std::move(state)) {}
    Variant Invoke(int, unsigned flags, std::span<const Variant> args) override
    {
        if (!IsGetLike(flags)) ThrowMemberNotFound();
        ExpectArgCount(args, 0);
        Add();
        return {};
    }

private:
    void Add();
    static std::shared_ptr<SheetWriter> NewSheet(CalcState& s);
    static std::shared_ptr<SheetWriter> NewSheetHere(CalcState& s);
    static constexpr std::array<DispatchMember, 1> kMembers{{{"Add", 1}}};
    std::shared_ptr<CalcState> state_;
};

void CalcWorkbooks::Add()
{
    CalcState& s = *state_;
    if (s.activeSheet) s.activeSheet->Flush();
    s.uno.Run("Opening a new workbook", [&] { s.activeSheet = NewSheet(s); });
}

std::shared_ptr<SheetWriter> CalcWorkbooks::NewSheet(CalcState& s)
{
    return Remote([&] {
        try {
            return NewSheetHere(s);
        } catch (const css::lang::DisposedException&) {
            // The office answered a moment ago and went before this first
            // document (an office on a new profile restarts itself once):
            // the run's connection is made anew, once, before anything of
            // this export was sent.
            if (!s.documents.empty()) throw;
            s.connection = SharedConnection(s.options);
            return NewSheetHere(s);
        }
    });
}

std::shared_ptr<SheetWriter> CalcWorkbooks::NewSheetHere(CalcState& s)
{
    // A headless office loses the bridge over a document that is not hidden.
    const bool hidden = s.connection->Headless() || !s.visible;
    Sequence<css::beans::PropertyValue> props(1);
    props.getArray()[0].Name = "Hidden";
    props.getArray()[0].Value <<= hidden;
    Reference<css::lang::XComponent> doc =
        s.connection->Desktop()->loadComponentFromURL("private:factory/scalc", "_blank", 0, props);
    Reference<css::sheet::XSpreadsheetDocument> spreadsheet(doc, UNO_QUERY_THROW);
    Reference<css::container::XIndexAccess> sheets(spreadsheet->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> first(sheets->getByIndex(0), UNO_QUERY_THROW);
    Reference<css::frame::XModel> model(doc, UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheetView> view(model->getCurrentController(), UNO_QUERY);
    if (view.is()) view->setActiveSheet(first);
    if (!hidden) {
        // In front of our window, as a new document of the user's.
        Reference<css::awt::XTopWindow> window(model->getCurrentController()->getFrame()->getContainerWindow(),
                                               UNO_QUERY);
        if (window.is()) window->toFront();
    }
    const auto size = Reference<css::sheet::XCellRangeAddressable>(first, UNO_QUERY_THROW)->getRangeAddress();
    s.documents.push_back(model);
    return s.uno.Make<SheetWriter>(s.uno, s.connection, first,
                                   Reference<css::util::XNumberFormatsSupplier>(doc, UNO_QUERY_THROW), size.EndRow + 1,
                                   size.EndColumn + 1);
}

class CalcApplication : public TableDispatch {
public:
    explicit CalcApplication(const CalcOptions& options);
    // The user's new sheets come in front once the program lets go of them
    // (after the export's last message).
    ~CalcApplication() override;
    Variant Invoke(int id, unsigned flags, std::span<const Variant> args) override;
    void Finish() override;
    OfficeInfo Info() const { return state_->connection->Info(); }

private:
    enum { kVisible = 1, kWorkBooks, kCells };
    static constexpr std::array<DispatchMember, 3> kMembers{{
        {"Visible", kVisible},
        {"WorkBooks", kWorkBooks},
        {"Cells", kCells},
    }};
    void SetVisible(bool visible);
    SheetWriter& ActiveSheet() const;

    std::shared_ptr<CalcState> state_;
};

CalcApplication::CalcApplication(const CalcOptions& options) : TableDispatch(kMembers)
{
    // Starting the office can take seconds: a cancel leaves the start to
    // the worker, with what it captured.
    UnoThread uno;
    auto made = std::make_shared<std::shared_ptr<CalcState>>();
    uno.Run(
        "Starting the spreadsheet office", [uno, options, made] { *made = uno.Make<CalcState>(uno, options); }, true);
    state_ = std::move(*made);
}

CalcApplication::~CalcApplication()
{
    if (!state_ || state_->connection->Headless() || !state_->visible) return;
    state_->uno.Post([state = state_] {
        try {
            for (const auto& model : state->documents) {
                Reference<css::awt::XTopWindow> window(model->getCurrentController()->getFrame()->getContainerWindow(),
                                                       UNO_QUERY);
                if (window.is()) window->toFront();
            }
        } catch (const css::uno::Exception&) {
            // closed by the user meanwhile
        }
    });
}

void CalcApplication::Finish()
{
    if (state_->activeSheet) state_->activeSheet->Finish();
}

SheetWriter& CalcApplication::ActiveSheet() const
{
    if (!state_->activeSheet) throw EOleException("There is no active sheet");
    return *state_->activeSheet;
}

void CalcApplication::SetVisible(bool visible)
{
    state_->visible = visible;
    if (state_->connection->Headless()) return;
    state_->uno.Run("Showing the spreadsheet", [&] {
        Remote([&] {
            for (const auto& model : state_->documents)
                model->getCurrentController()->getFrame()->getContainerWindow()->setVisible(visible);
        });
    });
}

Variant CalcApplication::Invoke(int id, unsigned flags, std::span<const Variant> args)
{
    const bool put = (flags & DispatchPropertyPut) != 0;
    switch (id) {
    case kVisible:
        if (put) {
            ExpectArgCount(args, 1);
            SetVisible(BooleanArg(args[0]));
            return {};
        }
        ExpectArgCount(args, 0);
        return Variant(state_->visible);
    case kWorkBooks:
        if (put || !IsGetLike(flags)) ThrowMemberNotFound();
        ExpectArgCount(args, 0);
        return Variant(std::make_shared<CalcWorkbooks>(state_));
    case kCells: {
        ExpectArgCount(args, put ? 3 : 2);
        const std::int32_t row = IntegerArg(args[0]);
        const std::int32_t column = IntegerArg(args[1]);
        SheetWriter& sheet = ActiveSheet();
        if (put) {
            sheet.Put(row, column, args[2]);
            return {};
        }
        sheet.CheckCell(row, column);
        return Variant(std::make_shared<CalcCell>(state_->activeSheet, row, column));
    }
    default: ThrowMemberNotFound();
    }
}

} // namespace

std::shared_ptr<AutomationObject> CreateCalcApplication() { return CreateCalcApplication(CalcOptions{}); }

std::shared_ptr<AutomationObject> CreateCalcApplication(const CalcOptions& options)
{
    return std::make_shared<CalcApplication>(options);
}

std::optional<OfficeInfo> OfficeOf(const Variant& application)
{
    if (application.kind() != Variant::Kind::Object) return std::nullopt;
    auto* app = dynamic_cast<CalcApplication*>(application.AsObject().get());
    if (!app) return std::nullopt;
    return app->Info();
}
