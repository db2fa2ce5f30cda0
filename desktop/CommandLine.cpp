/*
 * Turns the raw argument bytes into a Request that says what the program is to do, and holds the
 * texts printed for help and version. The arguments are walked once, each file name being made
 * absolute on the way; only when that walk ends without an early return is PathList asked whether
 * it can hold each path. The current folder is passed in rather than read during parsing, so the
 * paths built depend on the arguments of parse alone. Every outcome other than Run leaves with an
 * empty file list.
 */
#include "CommandLine.h"

#include "PathList.h"
#include "PlatformError.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace CommandLine {

namespace {

// An absolute path without its "." segments and repeated '/'; nothing else
// changes (".." stays: the folder before it may be a link).
std::string withoutDotSegments(const std::string &path)
{
    // Rebuilds the path from its kept segments, each with one '/' in front: "/a/./b//c" gives the
    // segments "", "a", ".", "b", "" and "c", and comes out as "/a/b/c". A trailing '/' is lost
    // the same way.
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(at, end - at);
        if (!segment.empty() && segment != ".")
            out += "/" + segment;
        at = end + 1;
    }
    // A path of nothing but slashes and dots, such as "/./", keeps no segment and means the root.
    return out.empty() ? "/" : out;
}

std::string absolute(const std::string &file, const std::string &folder)
{
    if (!file.empty() && file[0] == '/')
        return withoutDotSegments(file);
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return withoutDotSegments(base == "/" ? "/" + file : base + "/" + file);
}

} // namespace

Request parse(int argc, const char *const *argv, const std::string &currentFolder)
{
    Request request;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            // From here on every argument that isn't empty is a file, a second "--" included.
            options = false;
        } else if (options && arg == "--help") {
            // Returns at once, so files are not checked and later arguments are not looked at:
            // whichever of help, version or an unknown option comes first decides.
            request.action = Request::Action::Help;
            request.files.clear();
            return request;
        } else if (options && arg == "--version") {
            request.action = Request::Action::Version;
            request.files.clear();
            return request;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here, since the test wants more than one character; it is
            // taken as a file name.
            request.action = Request::Action::Error;
            request.error = "opção desconhecida: " + arg;
            request.files.clear();
            return request;
        } else if (!arg.empty()) {
            request.files.push_back(absolute(arg, currentFolder));
        }
    }
    // A name the list cannot hold would come back from it as broken entries:
    // refused before anything is handed to a player or added.
    for (const std::string &file : request.files) {
        try {
            PathList::requireHoldable(file);
        } catch (const PlatformError &e) {
            request.action = Request::Action::Refused;
            request.error = e.what();
            // One refused file drops them all. The loop must end right after this, because
            // clearing the vector invalidates the iterators it runs on.
            request.files.clear();
            break;
        }
    }
    return request;
}

std::string currentFolder()
{
    std::string buffer(PATH_MAX, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        // ERANGE means only that the buffer was too short, so the call is tried again with twice
        // the room.
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the string at the terminator getcwd wrote, as the rest of the buffer is filler.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

std::string helpText(const std::string &programName)
{
    return "Uso: " + programName + " [OPÇÃO] [ARQUIVO...]\n"
           "Toca a sua lista de músicas MP3.\n"
           "\n"
           "Os ARQUIVOs são acrescentados ao fim da lista e o primeiro deles começa a tocar.\n"
           "Se o tocador já estiver aberto a partir da mesma pasta, os arquivos vão para ele.\n"
           "\n"
           "  --help     mostra esta ajuda e sai\n"
           "  --version  mostra a versão e sai\n"
           "  --         o que vem depois é arquivo, mesmo que comece com '-'\n"
           "\n"
           "Teclas na janela:\n"
           "  Espaço            toca ou pausa (numa busca na lista, faz parte do nome)\n"
           "  Ctrl+Enter        Tocar\n"
           "  Ctrl+,            Pausar (pausa ou continua)\n"
           "  Ctrl+.            Parar\n"
           "  Alt+Seta acima    Anterior\n"
           "  Alt+Seta abaixo   Próxima\n"
           "  Alt+Seta esquerda 5 segundos para trás na faixa\n"
           "  Alt+Seta direita  5 segundos para a frente na faixa\n"
           "  Ctrl+Q            Sair do aplicativo (pergunta antes)\n"
           "  Shift+F10, Menu   menu da lista, na faixa selecionada\n"
           "As teclas de mídia do teclado fazem o mesmo quando a área de trabalho não as usa.\n"
           "Um clique na barra de progresso leva a faixa àquele ponto.\n";
}

std::string versionText(const std::string &version) { return "Corvanta " + version + "\n"; }

} // namespace CommandLine
