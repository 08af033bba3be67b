#pragma once

// Reading a project tree model back in tests: its node ids, and how many of
// them are of one kind.

#include "gui/project_tree_model.h"

#include <QModelIndex>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace kestrivan::test {

// Every node id of a tree model, depth first.
inline QStringList treeNodeIds(const gui::ProjectTreeModel& model)
{
    QStringList ids;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex child = model.index(row, 0, parent);
            ids << model.nodeIdAt(child);
            walk(child);
        }
    };
    walk(QModelIndex());
    return ids;
}

inline qsizetype countWithPrefix(const QStringList& ids, const char* prefix)
{
    return std::count_if(ids.cbegin(), ids.cend(),
                         [prefix](const QString& id) { return id.startsWith(QLatin1String(prefix)); });
}

}  // namespace kestrivan::test
