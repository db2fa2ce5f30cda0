#include "XdgActivation.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <dlfcn.h>

namespace XdgActivation {
namespace {

// The Wayland code sits in a module of its own, so that a program on an X11
// display never loads libwayland-client: beside the executable in the build
// tree, and in the program's modules folder once installed, where the
// executable's run path leads the dynamic linker when it is asked by name.
constexpr const char ModuleName[] = "libcorvanta-xdg-activation.so";

struct Module {
    bool tried = false;
    bool (*activate)(QWindow *, const char *) = nullptr;
    int (*requestsSent)() = nullptr;
};

Module &module()
{
    static Module m;
    return m;
}

bool onWayland()
{
    return QGuiApplication::platformName().startsWith("wayland");
}

} // namespace

void load()
{
    Module &m = module();
    if (m.tried || !onWayland())
        return;
    m.tried = true;
    const QByteArray beside = QFile::encodeName(QCoreApplication::applicationDirPath()) + '/' + ModuleName;
    void *handle = dlopen(beside.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        handle = dlopen(ModuleName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return;
    // Both or neither: a module without either entry is not ours.
    auto activate = reinterpret_cast<bool (*)(QWindow *, const char *)>(dlsym(handle, "corvanta_xdg_activate"));
    auto requestsSent = reinterpret_cast<int (*)()>(dlsym(handle, "corvanta_xdg_requests_sent"));
    if (activate && requestsSent) {
        m.activate = activate;
        m.requestsSent = requestsSent;
    }
}

bool activate(QWindow *window, const QByteArray &token)
{
    if (!window || !onWayland())
        return false;
    load();
    return module().activate && module().activate(window, token.isEmpty() ? nullptr : token.constData());
}

int requestsSent()
{
    return module().requestsSent ? module().requestsSent() : 0;
}

} // namespace XdgActivation
