// The headers nearly every suite reads, precompiled (see tests/CMakeLists.txt):
// reading them was half of a suite's build. Each suite still includes what it
// uses; this only makes the reading cheaper.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

// The suites and helpers with widgets (Qt defines this for what links them),
// which drive them through QTest.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QTest>
#include <QWidget>
#endif
