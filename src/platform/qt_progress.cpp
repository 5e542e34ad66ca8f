// Waiting for long work in the window: events keep flowing (paints, resizes)
// while input to the window is held back, and after a second a small modal
// progress window offers Cancel (Esc does the same).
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
#include <memory>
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

class ProgressView final : public QObject, public TWorkView {
public:
    ProgressView(TWork& work, bool& closing) : work_(work), closing_(closing) { qApp->installEventFilter(this); }

    ~ProgressView() override
    {
        qApp->removeEventFilter(this);
        // Keys typed into the editor meanwhile arrive now, in their order.
        for (auto& [target, key] : typed_)
            if (target) QCoreApplication::postEvent(target.data(), key.release());
        if (dialog_) {
            delete dialog_.data();
            QGuiApplication::restoreOverrideCursor();
        }
        // A close asked for while the work ran comes now, once the handler is back.
        for (const QPointer<QWidget>& w : closeLater_) {
            bool& closing = closing_;
            QTimer::singleShot(0, qApp, [w, &closing] {
                if (w) w->close();
                closing = false;
            });
        }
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
        // Input reaches the window system's window first, then the widgets.
        const bool inDialog =
            dialog_ &&
            (obj == dialog_->windowHandle() ||
             (obj->isWidgetType() && (obj == dialog_.data() || dialog_->isAncestorOf(static_cast<QWidget*>(obj)))));
        if (inDialog) return false;
        if (KeepTyping(obj, e)) return true;
        if (e->type() == QEvent::Close && obj->isWidgetType() && static_cast<QWidget*>(obj)->isWindow()) {
            // Closing the window first cancels the work, then closes.
            e->ignore();
            closeLater_.emplace_back(static_cast<QWidget*>(obj));
            closing_ = true;
            work_.RequestCancel();
            return true;
        }
        return IsInput(e->type());
    }

private:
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
        QWidget* owner = QApplication::activeWindow();
        dialog_ = new QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
        dialog_->setObjectName(QStringLiteral("frmProgress"));
        dialog_->setWindowTitle(QStringLiteral("Velmora - Working"));
        dialog_->setWindowModality(Qt::ApplicationModal);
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
        if (owner) {
            const QRect g = owner->frameGeometry();
            dialog_->move(g.center() - QPoint(dialog_->width() / 2, dialog_->height() / 2));
        }
        cancel_->setFocus();
    }

    TWork& work_;
    bool& closing_;
    QPointer<QDialog> dialog_;
    QLabel* activity_ = nullptr;
    QLabel* rows_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* silent_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<QPointer<QWidget>> closeLater_;
    std::vector<std::pair<QPointer<QWidget>, std::unique_ptr<QEvent>>> typed_;
    TWork::Clock::time_point nextShow_{};
};

ProgressView& ViewOf(TWork& work, bool& closing)
{
    if (!work.view) work.view = std::make_unique<ProgressView>(work, closing);
    return static_cast<ProgressView&>(*work.view);
}

} // namespace

bool QtCanShowWork()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

void QtWaitForWork(TWork& work, const TCall& call, bool& closing)
{
    ProgressView& view = ViewOf(work, closing);
    while (!work.Finished(call)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        view.Update();
        work.Tick();
        if (!work.Finished(call)) call.WaitFor(std::chrono::milliseconds(2));
    }
}

void QtPollWork(TWork& work, bool& closing)
{
    ProgressView& view = ViewOf(work, closing);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    view.Update();
}
