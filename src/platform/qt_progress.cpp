// Waiting for long work in the window: events keep flowing (paints, resizes)
// while input to the window is held back, and after a second a small
// progress window in front of it offers Cancel (Esc does the same).
#include "platform/qt_progress.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/qt_text.h"
#include "platform/work.h"

namespace {

bool IsInput(QEvent::Type t)
{
    switch (t) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::Drop: return true;
    default: return false;
    }
}

QString Seconds(TWork::Clock::duration d)
{
    return QString::number(std::chrono::duration<double>(d).count(), 'f', 1) + QStringLiteral(" s");
}

// Whether obj is top or inside it: its window system window, itself, a child.
bool Within(const QWidget* top, const QObject* obj)
{
    if (!top) return false;
    if (obj == top->windowHandle() || obj == top) return true;
    return obj->isWidgetType() && top->isAncestorOf(static_cast<const QWidget*>(obj));
}

// A window of its own, not one that belongs to another (a dialog, the
// messages window, a menu): the window that work is done for.
bool IsMainWindow(const QWidget* w) { return w->windowType() == Qt::Window && !w->parentWidget(); }

QWidget* MainWindow()
{
    QWidget* w = QApplication::activeWindow();
    while (w && w->parentWidget()) w = w->parentWidget()->window();
    if (w) return w;
    // The user may be in another program meanwhile.
    const QWidgetList tops = QApplication::topLevelWidgets();
    const auto found =
        std::find_if(tops.begin(), tops.end(), [](const QWidget* t) { return t->isVisible() && IsMainWindow(t); });
    return found == tops.end() ? nullptr : *found;
}

} // namespace

class ProgressView final : public QObject, public TWorkView {
public:
    ProgressView(TWork& work, QtWorkState& state) : work_(work), state_(state), outer_(state.shown)
    {
        state_.shown = this;
        qApp->installEventFilter(this);
    }

    ~ProgressView() override
    {
        qApp->removeEventFilter(this);
        state_.shown = outer_;
        // Keys typed into the editor meanwhile arrive now, in their order.
        for (auto& [target, key] : typed_)
            if (target) QCoreApplication::postEvent(target.data(), key.release());
        if (dialog_) {
            delete dialog_.data();
            QGuiApplication::restoreOverrideCursor();
        }
        // A close asked for while the work ran comes now, once the handler is back.
        if (closeLater_)
            QTimer::singleShot(0, qApp, [windows = std::move(*closeLater_), &state = state_] {
                for (const QPointer<QWidget>& w : windows)
                    if (w) w->close();
                state.closing = false;
            });
    }

    // A close of the window the work is for: the work is cancelled, without
    // a report, and the window closes once the handler is back (none: the
    // session's end closes it).
    void CloseRequested(QWidget* window)
    {
        if (!closeLater_) closeLater_.emplace();
        if (window && std::find(closeLater_->begin(), closeLater_->end(), window) == closeLater_->end())
            closeLater_->emplace_back(window);
        state_.closing = true;
        work_.RequestCancel();
    }

    void Update()
    {
        const auto now = TWork::Clock::now();
        if (!dialog_ && now - work_.Started() >= TWork::kProgressDelay) Show();
        if (!dialog_ || now < nextShow_) return;
        nextShow_ = now + std::chrono::milliseconds(200); // a readable pace, and little painting
        rows_->setText(QStringLiteral("Rows so far: %1").arg(work_.Rows()));
        elapsed_->setText(QStringLiteral("Elapsed: ") + Seconds(now - work_.Started()));
        silent_->setText(QStringLiteral("No data from the server for ") + Seconds(now - work_.LastData()));
        // The activity may change on the way (an export first starts the office).
        if (work_.CancelRequested()) {
            cancel_->setEnabled(false);
            activity_->setText(ToQ(work_.Activity()) + QStringLiteral(": cancelling..."));
        } else {
            activity_->setText(ToQ(work_.Activity()));
        }
    }

protected:
    bool eventFilter(QObject* obj, QEvent* e) override
    {
        if (e->type() == QEvent::Close && obj->isWidgetType() && Closes(static_cast<QWidget*>(obj), *e)) {
            e->ignore();
            return true;
        }
        // Input reaches the window system's window first, then the widgets.
        // The progress window takes its own, and so does a box shown over
        // the work (the question of a session's end).
        if (Within(dialog_, obj) || Within(QApplication::activeModalWidget(), obj)) return false;
        if (KeepTyping(obj, e)) return true;
        return IsInput(e->type());
    }

private:
    // Closing the main window, or the progress window that stands for it
    // (Alt+F4 reaches the one in front), first cancels the work, then closes.
    bool Closes(QWidget* w, const QEvent& e)
    {
        // Esc, which rejects the dialog, closes it too: only the window
        // system's close is the user's.
        if (w == dialog_ && e.spontaneous()) {
            if (owner_)
                CloseRequested(owner_);
            else
                work_.RequestCancel();
            return true;
        }
        if (!IsMainWindow(w)) return false;
        CloseRequested(w);
        return true;
    }

    // A text key for an editor that takes typing (the query text) is kept
    // for it instead of being dropped with the rest of the input. It comes
    // to the window first, or straight to the widget.
    bool KeepTyping(QObject* obj, QEvent* e)
    {
        if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
        auto* editor = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget());
        if (!editor || editor->isReadOnly() || (obj != editor && obj != editor->window()->windowHandle())) return false;
        const auto* key = static_cast<QKeyEvent*>(e);
        const bool typing = (!key->text().isEmpty() || key->key() == Qt::Key_Backspace) &&
                            (key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0;
        if (!typing) return false;
        typed_.emplace_back(QPointer<QWidget>(editor), std::unique_ptr<QEvent>(e->clone()));
        return true;
    }

    void Show()
    {
        owner_ = MainWindow();
        // Not modal: the filter holds the input back, and the window system's
        // close of a window that a modal one blocks would be dropped.
        dialog_ = new QDialog(owner_, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
        dialog_->setObjectName(QStringLiteral("frmProgress"));
        dialog_->setWindowTitle(QStringLiteral("Velmora - Working"));
        auto* layout = new QVBoxLayout(dialog_);
        activity_ = new QLabel(ToQ(work_.Activity()), dialog_);
        rows_ = new QLabel(dialog_);
        elapsed_ = new QLabel(dialog_);
        silent_ = new QLabel(dialog_);
        cancel_ = new QPushButton(QStringLiteral("Cancel"), dialog_);
        cancel_->setObjectName(QStringLiteral("bCancelWork"));
        for (QWidget* w : {static_cast<QWidget*>(activity_), static_cast<QWidget*>(rows_),
                           static_cast<QWidget*>(elapsed_), static_cast<QWidget*>(silent_)})
            layout->addWidget(w);
        layout->addWidget(cancel_, 0, Qt::AlignHCenter);
        // Esc rejects the dialog: the same as Cancel; it never closes by itself.
        QObject::connect(cancel_, &QPushButton::clicked, dialog_, [this] { work_.RequestCancel(); });
        QObject::connect(dialog_, &QDialog::rejected, dialog_, [this] {
            work_.RequestCancel();
            dialog_->show();
        });
        dialog_->setMinimumWidth(320);
        // The hourglass stays over the window; the progress window takes clicks.
        QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
        Update();
        dialog_->show();
        if (owner_) {
            const QRect g = owner_->frameGeometry();
            dialog_->move(g.center() - QPoint(dialog_->width() / 2, dialog_->height() / 2));
        }
        cancel_->setFocus();
    }

    TWork& work_;
    QtWorkState& state_;
    ProgressView* outer_;
    QPointer<QWidget> owner_;
    QPointer<QDialog> dialog_;
    QLabel* activity_ = nullptr;
    QLabel* rows_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* silent_ = nullptr;
    QPushButton* cancel_ = nullptr;
    // Once a close was asked for: the windows to close after the work.
    std::optional<std::vector<QPointer<QWidget>>> closeLater_;
    std::vector<std::pair<QPointer<QWidget>, std::unique_ptr<QEvent>>> typed_;
    TWork::Clock::time_point nextShow_{};
};

namespace {

ProgressView& ViewOf(TWork& work, QtWorkState& state)
{
    if (!work.view) work.view = std::make_unique<ProgressView>(work, state);
    return static_cast<ProgressView&>(*work.view);
}

} // namespace

bool QtCanShowWork()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

void QtWaitForWork(TWork& work, const TCall& call, QtWorkState& state)
{
    ProgressView& view = ViewOf(work, state);
    while (!work.Finished(call)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        view.Update();
        work.Tick();
        if (!work.Finished(call)) call.WaitFor(std::chrono::milliseconds(2));
    }
}

void QtPollWork(TWork& work, QtWorkState& state)
{
    ProgressView& view = ViewOf(work, state);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    view.Update();
}

void QtEndWorkForSessionEnd(QtWorkState& state)
{
    if (state.shown) state.shown->CloseRequested(nullptr);
}
