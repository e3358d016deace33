// LineSource: where the window's lines come from — a trace file with its rotations,
// followed as it grows, or the trace server's view socket. Lines arrive in batches.
//
// Threading: created, used and destroyed in the GUI thread; a source may read in a
// thread of its own and hands its batches over through queued signals.
#pragma once

#include "lineitems.h"

#include <QObject>
#include <QString>

namespace VnTrcView {

class LineSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LineSource() override = default;

    // A short text for the window's title and status bar ("file /x/vntrc.out").
    virtual QString description() const = 0;

signals:
    void linesArrived(const VnTrcView::LineBatch& batch);
    // What the source is doing, or why it cannot read ("connection lost, retrying").
    void statusChanged(const QString& status);
};

} // namespace VnTrcView
