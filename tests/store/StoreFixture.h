#pragma once

#include "Core/Persistence/ModelStore.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

// A store in a real SQLite file in a fresh folder; reopen() closes it and
// opens the same file again, as a new launch would.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        reopen();
    }

    void reopen()
    {
        store.reset();
        StoreError error;
        store = ModelStore::open(path(), &error);
        ASSERT_TRUE(store) << error.description().toStdString();
    }

    QString path() const { return dir.filePath(QStringLiteral("KelmData.sqlite")); }

    QTemporaryDir dir;
    std::unique_ptr<ModelStore> store;
};

// Counts the emissions of one signal.
struct SignalCounter {
    template <typename Signal>
    SignalCounter(const ModelStore* store, Signal signal)
    {
        QObject::connect(store, signal, [this] { ++count; });
    }
    int count = 0;
};

// Timestamps as the store keeps them (milliseconds), for exact comparisons.
inline QDateTime atMillis(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}
