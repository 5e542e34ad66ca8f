// The editor's and the grid's look and keys: Find and Replace, zoom, the
// line a failure names.
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QShortcut>
#include <QWheelEvent>
#include <algorithm>
#include <functional>

#include "platform/exceptions.h"
#include "platform/widgets/dbgrid.h"
#include "query_window/VarQry1.h"

// The editor's keys, anywhere in the window: Find and Replace, zoom of the
// editor and the grid together.
void TfrmQuery::WireEditorKeys()
{
    const struct {
        QList<QKeySequence> keys;
        std::function<void()> run;
    } keys[] = {
        {{QKeySequence(Qt::CTRL | Qt::Key_F)}, [this] { memVarSel->ShowFind(false); }},
        {{QKeySequence(Qt::CTRL | Qt::Key_H)}, [this] { memVarSel->ShowFind(true); }},
        {{QKeySequence(Qt::Key_F3)},
         [this] {
             if (memVarSel->FindText()->text().isEmpty())
                 memVarSel->ShowFind(false);
             else
                 memVarSel->FindNext();
         }},
        {{QKeySequence(Qt::SHIFT | Qt::Key_F3)}, [this] { memVarSel->FindNext(true); }},
        // Ctrl+= is Ctrl++ without Shift on most keyboards.
        {{QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal),
          QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus))},
         [this] { Zoom(1); }},
        {{QKeySequence(Qt::CTRL | Qt::Key_Minus),
          QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Minus))},
         [this] { Zoom(-1); }},
        {{QKeySequence(Qt::CTRL | Qt::Key_0),
          QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_0))},
         [this] { ZoomReset(); }},
    };
    for (const auto& k : keys) {
        auto* shortcut = new QShortcut(this);
        shortcut->setKeys(k.keys);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, k.run);
    }
}

void TfrmQuery::Zoom(int steps)
{
    zoom_ = std::clamp(zoom_ + steps, -4, 16);
    ApplyZoom();
}

void TfrmQuery::ZoomReset()
{
    zoom_ = 0;
    ApplyZoom();
}

namespace {

// A tenth larger or smaller per step, at least 6 pixels or points.
QFont Zoomed(QFont f, int steps)
{
    const double factor = 1.0 + 0.1 * steps;
    if (f.pixelSize() > 0)
        f.setPixelSize(std::max(6, static_cast<int>(f.pixelSize() * factor + 0.5)));
    else
        f.setPointSizeF(std::max(6.0, f.pointSizeF() * factor));
    return f;
}

} // namespace

void TfrmQuery::ApplyZoom()
{
    memVarSel->setFont(Zoomed(editorFont_, zoom_));
    const QFont grid = Zoomed(gridFont_, zoom_);
    dbgVarSel->setFont(grid);
    dbgVarSel->horizontalHeader()->setFont(grid);
    dbgVarSel->verticalHeader()->setDefaultSectionSize(QFontMetrics(grid).height() + 4);
    dbgVarSel->FitColumns();
}

bool TfrmQuery::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::Wheel && (watched == dbgVarSel->viewport() || watched == memVarSel->viewport())) {
        const auto* wheel = static_cast<QWheelEvent*>(e);
        if (wheel->modifiers() & Qt::ControlModifier) {
            // A fine wheel or a touchpad turns in parts of a notch (120).
            wheelAngle_ += wheel->angleDelta().y();
            const int steps = wheelAngle_ / 120;
            wheelAngle_ -= steps * 120;
            if (steps) Zoom(steps);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TfrmQuery::MarkErrorLine(const Exception& e, int firstLine)
{
    int line = 0;
    if (const auto* engine = dynamic_cast<const EDBEngineError*>(&e)) {
        for (const TDBError& r : engine->Errors())
            if (r.Line > 0 && !r.SQLState.starts_with("01")) {
                line = r.Line;
                break;
            }
    }
    if (line == 0) {
        // A message that names its line itself ("... (line 3)").
        static const QRegularExpression named(QStringLiteral("\\bline (\\d+)\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = named.match(QString::fromUtf8(e.Message()));
        if (m.hasMatch()) line = m.captured(1).toInt();
    }
    if (line > 0) memVarSel->MarkLine(firstLine - 1 + line);
}
