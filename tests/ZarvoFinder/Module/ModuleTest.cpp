// The file manager's module as Nautilus runs it: loaded through its nautilus_module_* entry
// points into a type module, its provider asked with stand-in file objects for badges and menus,
// menu items activated, over a drive mounted with private files on against the local service,
// with the agent answering the module. The clipboard and alerts are those of a real (virtual)
// display.

#include "Platform/FileSystem/FuseSession.hpp"
#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"
#include "Platform/Volumes/MountTable.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <gtk/gtk.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Whether the sanitizer's allocator handed out this block (GCC ships no header for it).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

// Loads the extension library through a GTypeModule, creates the one type it lists, and calls that
// object's info and menu provider interfaces as the file manager would. The suite's setup starts
// the local service, the drive and the agent as separate processes, in that order, and the tests
// share them. Most effects arrive later through the main loop, so a test acts, then pumps the loop
// until the badge, clipboard, alert, status file or service shows the result. StandIn objects take
// the place of the file manager's files and record the emblems and invalidations they receive.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- a stand-in for the file manager's file objects ----

struct StandIn {
    // Has to come first: GObject casts between the instance and its parent by address.
    GObject parent;
    // Owned by the object and freed in standInFinalize.
    char* uri;
    gboolean folder;
    // Held by pointer because GObject hands out zeroed memory and runs no C++ constructors;
    // stand_in_init creates the vector and standInFinalize deletes it.
    std::vector<std::string>* emblems;
    // Starts at 0 from the zeroed instance memory. Tests compare it before and after to see that
    // the module asked for a refresh.
    int invalidations;
};
struct StandInClass {
    GObjectClass parent;
};

// Declared ahead because the type macro below refers to it.
static void standInFileInfoInit(NautilusFileInfoInterface* iface);
// Generates stand_in_get_type and the stand_in_parent_class pointer, and hooks up the class and
// instance initialisers by their names, so those must keep the stand_in prefix.
G_DEFINE_TYPE_WITH_CODE(StandIn, stand_in, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, standInFileInfoInit))

static void standInFinalize(GObject* object) {
    auto* self = reinterpret_cast<StandIn*>(object);
    g_free(self->uri);
    delete self->emblems;
    // Chained up last, because the parent's finalize ends the life of the object whose members are
    // released above.
    G_OBJECT_CLASS(stand_in_parent_class)->finalize(object);
}
static void stand_in_class_init(StandInClass* c) {
    G_OBJECT_CLASS(c)->finalize = standInFinalize;
}
static void stand_in_init(StandIn* self) {
    self->emblems = new std::vector<std::string>();
}
static StandIn* standIn(NautilusFileInfo* f) {
    return reinterpret_cast<StandIn*>(f);
}
// Lambdas without captures turn into the plain function pointers that the interface table needs;
// state has to come from the file object passed in.
static void standInFileInfoInit(NautilusFileInfoInterface* iface) {
    iface->is_gone = [](NautilusFileInfo*) -> gboolean { return FALSE; };
    // Returns a copy, since the caller frees the string.
    iface->get_uri = [](NautilusFileInfo* f) -> char* { return g_strdup(standIn(f)->uri); };
    iface->get_name = [](NautilusFileInfo* f) -> char* {
        // Goes through GFile so that escapes in the URI are decoded: "Badge%20me.txt" gives the
        // name "Badge me.txt".
        GFile* file = g_file_new_for_uri(standIn(f)->uri);
        char* name = g_file_get_basename(file);
        g_object_unref(file);
        return name;
    };
    iface->get_uri_scheme = [](NautilusFileInfo*) -> char* { return g_strdup("file"); };
    iface->is_directory = [](NautilusFileInfo* f) -> gboolean { return standIn(f)->folder; };
    // Only appends, so a reader that wants the current emblems has to clear the list first, as
    // emblemsOf does.
    iface->add_emblem = [](NautilusFileInfo* f, const char* name) { standIn(f)->emblems->push_back(name); };
    iface->invalidate_extension_info = [](NautilusFileInfo* f) { ++standIn(f)->invalidations; };
    iface->get_location = [](NautilusFileInfo* f) -> GFile* { return g_file_new_for_uri(standIn(f)->uri); };
}

// ---- a type module that loads the extension as the file manager does ----

struct LoadedModule {
    // First for the same reason as in StandIn: the type system treats this object as a
    // GTypeModule.
    GTypeModule parent;
    GModule* library;
    // The three pointers are filled by loadedModuleLoad and mean nothing before g_type_module_use
    // has succeeded.
    void (*initialize)(GTypeModule*);
    void (*shutdown)();
    void (*listTypes)(const GType**, int*);
};
struct LoadedModuleClass {
    GTypeModuleClass parent;
};
G_DEFINE_TYPE(LoadedModule, loaded_module, G_TYPE_TYPE_MODULE)

static gboolean loadedModuleLoad(GTypeModule* m) {
    auto* self = reinterpret_cast<LoadedModule*>(m);
    // The build directory and the rest of the path are joined as string literals at compile time.
    // Symbols are bound on first use.
    self->library =
        g_module_open(ZARVO_BINARY_DIR "/ZarvoFinder/Nautilus/libzarvo-finder.so", G_MODULE_BIND_LAZY);
    if (self->library == nullptr) return FALSE;
    // All three entry points are looked up before any is called, so a library that lacks one is
    // turned down without having registered anything.
    if (!g_module_symbol(self->library, "nautilus_module_initialize",
                         reinterpret_cast<gpointer*>(&self->initialize)) ||
        !g_module_symbol(self->library, "nautilus_module_shutdown",
                         reinterpret_cast<gpointer*>(&self->shutdown)) ||
        !g_module_symbol(self->library, "nautilus_module_list_types",
                         reinterpret_cast<gpointer*>(&self->listTypes)))
        return FALSE;
    // Gets the type module itself, which dynamic types have to be registered with. It must run
    // before the types are listed and created.
    self->initialize(m);
    return TRUE;
}
static void loadedModuleUnload(GTypeModule* m) {
    auto* self = reinterpret_cast<LoadedModule*>(m);
    self->shutdown();
}
static void loaded_module_class_init(LoadedModuleClass* c) {
    // GTypeModule calls load when its use count leaves zero and unload when it returns there, so
    // these two overrides decide when the library starts and shuts down.
    G_TYPE_MODULE_CLASS(c)->load = loadedModuleLoad;
    G_TYPE_MODULE_CLASS(c)->unload = loadedModuleUnload;
}
static void loaded_module_init(LoadedModule*) {}

namespace {

// A file that can't be opened gives an empty string, so callers that poll for a file need no check
// of their own.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes) {
    // The stream is closed when the function returns, so by then the drive has received the whole
    // file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same content in
    // each run, and different seeds keep the files of different tests apart.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Runs the main loop until the condition holds or the time is up.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // Uses the steady clock, so a change of the system time can't shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Checked after the condition, so a condition that already holds succeeds whatever the
        // limit.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Drains everything that is ready without blocking. The module's work in this process
        // needs the loop to turn; a plain sleep would wait for it in vain.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool mountedAt(const fs::path& point) {
    auto entry = zarvo::volumes::visibleMountAt(
        zarvo::volumes::parseMountInfo(zarvo::volumes::readMountInfo()), point);
    // An entry in the mount table isn't enough: statfs must also be answered, so a mount whose
    // process has died doesn't pass for a working drive.
    struct statfs st {};
    return entry && entry->fileSystemType == "fuse.zarvofs" && ::statfs(point.c_str(), &st) == 0 &&
           st.f_type == 0x65735546;
}

// The libraries loaded after the start whose thread data this thread keeps on the heap. The leak
// checker of this toolchain takes such a block's bounds from the 16 bytes before it when it starts
// 16 bytes into a page, and there they are the allocator's own header: at exit it then scans a range
// that isn't mapped and dies instead of checking. A small block starts there once in 128 or 256
// runs; the GL renderer's compiler and the sound library each kept one. So this process keeps none.
std::vector<std::string> threadDataOnTheHeap() {
    // Stays empty in a build without the address sanitizer, and the check at the end of the suite
    // then passes.
    std::vector<std::string> names;
#if defined(__SANITIZE_ADDRESS__)
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            // The ownership call returns nonzero for a block of the sanitizer's heap. The vector
            // travels through the callback's untyped argument because a C callback can't capture
            // it.
            if (info->dlpi_tls_data != nullptr && __sanitizer_get_ownership(info->dlpi_tls_data))
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            // Zero means go on; any other value would end the walk at the first library.
            return 0;
        },
        &names);
#endif
    return names;
}

// A program of the build run with this process's environment, its standard error in a file.
class Child {
  public:
    Child(std::string program, fs::path log) : program_(std::move(program)), log_(std::move(log)) {}
    // Does nothing for a child already stopped and reaped, so an orderly stop with SIGTERM can
    // come first.
    ~Child() { stop(SIGKILL); }
    // True means that the process was started, not that it is ready; startDrive waits for the
    // mount separately. It can be called again after a stop, which the remount test relies on.
    bool start() {
        std::vector<char*> argv = {program_.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Appending keeps the messages of an earlier start in the log when the drive is started a
        // second time.
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int failed = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, with zero for success, and not -1.
        return failed == 0;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        // WNOHANG makes this a question and not a wait. Once the child is reaped its number may be
        // given to another process, so it is forgotten here and never signalled again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = 0;
        return pid_ > 0;
    }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        // Gives the process time to end by itself, since the drive has a mount to take down. Each
        // pass calls running, which also reaps the child.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    }
    std::string log() const { return readAll(log_); }

  private:
    std::string program_;
    fs::path log_;
    pid_t pid_ = 0;
};

std::vector<std::string> titlesOf(GList* items) {
    std::vector<std::string> out;
    for (GList* l = items; l != nullptr; l = l->next) {
        char* label = nullptr;
        // Reading a string property yields a copy that has to be freed. A missing label becomes an
        // empty title, so positions in the result still match the list.
        g_object_get(l->data, "label", &label, nullptr);
        out.emplace_back(label != nullptr ? label : "");
        g_free(label);
    }
    return out;
}

}  // namespace

// Holds the processes, the loaded module and its provider for the whole suite, since starting them
// for each test would be slow. Files a test writes therefore stay on the drive for the tests after
// it, and each test uses names of its own.
class ModuleTest : public ::testing::Test {
  protected:
    // Sorts what goes wrong into two kinds. skipReason is set when the machine lacks something the
    // suite needs, startFailure when a program or the module under test doesn't start. Both end
    // the setup early, so later members may still be null.
    static void SetUpTestSuite() {
        std::string why;
        if (!zarvo::filesystem::fuseUsable(&why)) {
            skipReason = "FUSE is not usable here: " + why;
            return;
        }
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("DISPLAY")) {
            skipReason =
                "no session bus with a keyring and no display (run under dbus-run-session and xvfb-run)";
            return;
        }
        // The process ID keeps two runs on one machine from sharing a container, mount point or
        // socket.
        folder = fs::temp_directory_path() / ("finder-module-" + std::to_string(getpid()));
        fs::create_directories(folder / "container");
        fs::create_directories(folder / "Tandry");
        zarvo::testing::DevServiceOptions options;
        // Needed for injectFault, with which the sharing test makes the service fail.
        options.testFaults = true;
        service = new zarvo::testing::DevServiceProcess(options);
        token = service->signIn();
        try {
            // Tried early, so that a keyring that refuses to store anything skips the suite
            // instead of failing each test.
            zarvo::TokenStore::shared().save(token);
        } catch (const std::exception& e) {
            skipReason = std::string("the keyring can't keep the token: ") + e.what();
            return;
        }
        // The variables have to be set before the children start, because each Child is given a
        // copy of the environment at that moment. The code in this process reads the same values,
        // which puts all sides on one container and one socket.
        setenv("ZARVO_CONTAINER", (folder / "container").c_str(), 1);
        setenv("ZARVO_MOUNT_POINT", mnt().c_str(), 1);
        setenv("ZARVO_API", service->apiBaseUrl().c_str(), 1);
        setenv("ZARVO_FINDER_SOCKET", (folder / "finder.sock").c_str(), 1);

        // Private files on, with the keys in this computer's keyring: every file is sealed.
        auto api = client();
        auto keys = std::make_shared<zarvo::KeyManager>(api->account({}).id, api,
                                                        unowned(zarvo::KeychainSecretStore::local()),
                                                        unowned(zarvo::KeychainSecretStore::icloud()));
        // The keys have to exist before private files are turned on, or the first upload would
        // have nothing to be sealed with.
        keys->setUp();
        api->setPrivateFiles(zarvo::PrivateFiles::on, {});
        // The choice is stored both at the service and in the shared container, so that the
        // account and the local programs agree.
        zarvo::SharedContainer::setPrivateFiles(zarvo::PrivateFiles::on);

        drive = new Child(ZARVO_BINARY_DIR "/FileSystemExtension/Program/zarvofs", folder / "zarvofs.log");
        // Waits for the mount, so the agent finds a working drive when it starts.
        if (!startDrive()) {
            startFailure = "zarvofs did not mount: " + drive->log();
            return;
        }
        agent = new Child(ZARVO_BINARY_DIR "/ZarvoFinder/Agent/zarvo-finder-agent", folder / "agent.log");
        agent->start();

        // Comes before the module is loaded, since menus, alerts and the clipboard need an
        // initialised display.
        gtk_init();
        typeModule = G_TYPE_MODULE(g_object_new(loaded_module_get_type(), nullptr));
        // Runs loadedModuleLoad, which opens the library and registers its types.
        if (!g_type_module_use(typeModule)) {
            startFailure = std::string("the module does not load: ") + g_module_error();
            return;
        }
        const GType* types = nullptr;
        int count = 0;
        reinterpret_cast<LoadedModule*>(typeModule)->listTypes(&types, &count);
        // One type has to serve both as info provider and as menu provider, as the casts of the
        // single provider object show.
        if (count != 1) {
            startFailure = "the module lists " + std::to_string(count) + " types";
            return;
        }
        // Created by type alone, without properties, so the module gets its socket and mount point
        // from the environment.
        provider = g_object_new(types[0], nullptr);
    }

    // Takes things down in reverse: the provider, the agent, the drive and then the service it
    // talks to. It also runs after a setup that stopped halfway, hence the checks for null and for
    // an empty folder.
    static void TearDownTestSuite() {
        if (provider) g_object_unref(provider);
        provider = nullptr;
        delete agent;
        agent = nullptr;
        // SIGTERM lets the drive unmount itself; deleting the Child right away would kill it and
        // leave the mount behind.
        if (drive) drive->stop(SIGTERM);
        delete drive;
        drive = nullptr;
        // A mount left over has to go before the folder is removed, or remove_all would walk into
        // the drive.
        if (!folder.empty() && mountedAt(mnt())) zarvo::filesystem::unmountLazily(mnt());
        delete service;
        service = nullptr;
        std::error_code ignored;
        // The overload with an error code doesn't throw, so a file left behind can't end the run
        // here.
        if (!folder.empty()) fs::remove_all(folder, ignored);
        // After every test, so that whatever they loaded has been used.
        EXPECT_EQ(threadDataOnTheHeap(), std::vector<std::string>{})
            << "the leak check at exit may crash: run without the library (see the test's environment)";
    }

    void SetUp() override {
        // Skips before the assertion, so a machine without FUSE or a display reports a skip and
        // not a failure.
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_EQ(startFailure, "");
    }

    template <class T>
    static std::shared_ptr<T> unowned(T& object) {
        // Shares an empty owner while pointing at the object, so nothing is deleted when the last
        // copy goes. That suits the two stores, which are handed over by reference and not owned
        // here.
        return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
    }
    static std::shared_ptr<zarvo::ZarvoAPI> client() {
        // The token is fetched through a callback at each use and not copied into the client.
        return std::make_shared<zarvo::ZarvoAPI>(*zarvo::Url::parse(service->apiBaseUrl()),
                                                 zarvo::http::Session::make(), [] { return token; });
    }
    static bool startDrive() {
        if (!drive->start()) return false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Ends in one of three ways: the mount appears, the process dies, which is noticed at
        // once, or a minute passes.
        while (std::chrono::steady_clock::now() < deadline) {
            if (mountedAt(mnt())) return true;
            if (!drive->running()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static fs::path mnt() { return folder / "Tandry"; }
    static zarvo::drivestatus::Status status() {
        try {
            // A file that is missing or caught half written fails to decode and gives a default
            // status, so the polling tests simply try again.
            return zarvo::drivestatus::Status::decode(readAll(folder / "container" / "drive-status.json"));
        } catch (const std::exception&) {
            return {};
        }
    }

    // Returns a new reference that the test must drop. The path needn't exist, which lets a test
    // ask about a name the drive doesn't hold.
    static NautilusFileInfo* file(const fs::path& path, bool isFolder = false) {
        auto* f = static_cast<StandIn*>(g_object_new(stand_in_get_type(), nullptr));
        GFile* g = g_file_new_for_path(path.c_str());
        // Built through GFile, so spaces and accents are escaped as in the URIs a file manager
        // passes.
        f->uri = g_file_get_uri(g);
        g_object_unref(g);
        f->folder = isFolder;
        return NAUTILUS_FILE_INFO(f);
    }
    // The emblems the module gives the file now.
    static std::vector<std::string> emblemsOf(NautilusFileInfo* f) {
        // add_emblem only appends, so without this the answers of earlier calls would pile up.
        standIn(f)->emblems->clear();
        GClosure* done = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
        // Taking a reference and then sinking leaves exactly one that belongs to this function; it
        // is released at the end whatever the provider did with the closure.
        g_closure_ref(done);
        g_closure_sink(done);
        NautilusOperationHandle* handle = nullptr;
        // The provider has to answer at once. The emblems are therefore complete on return, and
        // the closure and the handle are there only because the call asks for them.
        EXPECT_EQ(nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider), f, done, &handle),
                  NAUTILUS_OPERATION_COMPLETE);
        g_closure_unref(done);
        return *standIn(f)->emblems;
    }
    static GList* menuOf(std::vector<NautilusFileInfo*> files) {
        GList* list = nullptr;
        for (auto* f : files) list = g_list_append(list, f);
        GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), list);
        // Frees the list cells only; the files still belong to the test and the items to the
        // caller.
        g_list_free(list);
        return items;
    }
    static std::vector<std::string> titles(std::vector<NautilusFileInfo*> files) {
        GList* items = menuOf(std::move(files));
        auto out = titlesOf(items);
        // An empty menu comes back as a null list, which is not passed on to be freed.
        if (items != nullptr) nautilus_menu_item_list_free(items);
        return out;
    }
    // Activates the item with that title; false when the menu has none.
    static bool choose(std::vector<NautilusFileInfo*> files, const std::string& title) {
        GList* items = menuOf(std::move(files));
        if (items == nullptr) return false;
        bool found = false;
        for (GList* l = items; l != nullptr; l = l->next) {
            // The title has to match in full, so "Keep on This Computer" doesn't find the item
            // that carries a check mark.
            if (titlesOf(g_list_prepend(nullptr, l->data)) == std::vector<std::string>{title}) {
                // Activation only starts the action. Its result arrives through the main loop, so
                // callers have to pump for it.
                nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(l->data));
                found = true;
            }
        }
        nautilus_menu_item_list_free(items);
        return found;
    }
    // A file written into the drive, once the file list has it on the service.
    static NautilusFileInfo* uploaded(const std::string& name, const std::string& bytes) {
        writeAll(mnt() / name, bytes);
        auto* f = file(mnt() / name);
        // The keep item leads a file's menu only once the list has a remote ID for it, so its
        // title shows that the upload arrived. Before that the menu starts with the share item.
        EXPECT_TRUE(pumpUntil(
            [&] { return !titles({f}).empty() && titles({f}).front() == "Keep on This Computer"; }, 90s))
            << name << " never reached the service";
        return f;
    }
    static std::string clipboardText() {
        // GDK gives the content only while this process owns the clipboard, which holds after the
        // module has set it. Reading it this way needs no asynchronous request.
        GdkContentProvider* content =
            gdk_clipboard_get_content(gdk_display_get_clipboard(gdk_display_get_default()));
        if (content == nullptr) return {};
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        std::string text;
        if (gdk_content_provider_get_value(content, &value, nullptr)) text = g_value_get_string(&value) ?: "";
        g_value_unset(&value);
        return text;
    }
    static void clearClipboard() {
        // An empty text lets a test wait for any text at all and know that it is new.
        gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "");
    }
    // The informative text of the alert shown, which is closed; empty when none is shown.
    static std::string takeAlert() {
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
            // The list model returns a new reference, which is dropped below even when the window
            // isn't an alert.
            auto* window = static_cast<GObject*>(g_list_model_get_item(windows, i));
            std::string text;
            if (GTK_IS_MESSAGE_DIALOG(window)) {
                char* secondary = nullptr;
                g_object_get(window, "secondary-text", &secondary, nullptr);
                text = secondary != nullptr ? secondary : "";
                g_free(secondary);
                gtk_window_destroy(GTK_WINDOW(window));
            }
            g_object_unref(window);
            // Returns right after closing an alert, because that changes the list being walked. A
            // second alert stays for the next call.
            if (!text.empty()) return text;
        }
        return {};
    }

    // Static so that the suite's setup can fill them and every test can read them.
    static inline std::string skipReason, startFailure, token;
    static inline fs::path folder;
    static inline zarvo::testing::DevServiceProcess* service = nullptr;
    static inline Child* drive = nullptr;
    static inline Child* agent = nullptr;
    static inline GTypeModule* typeModule = nullptr;
    static inline gpointer provider = nullptr;
};

TEST_F(ModuleTest, BadgesFollowTheDriveStatusAndAreSentAgainAfterARemount) {
    zarvo::UploadSettings paused;
    // Holding uploads back keeps the file pending for as long as the test needs; a file this small
    // could otherwise finish before its badge was looked at.
    paused.paused = true;
    paused.save();
    // Uploads go on for the other tests however this one ends.
    std::shared_ptr<void> unpause(nullptr, [](void*) { zarvo::UploadSettings{}.save(); });
    // The drive has to report the pause before the file is written, or the upload might start
    // under the old setting.
    ASSERT_TRUE(pumpUntil([] { return status().uploadsPaused; }, 20s));
    writeAll(mnt() / "Badge me.txt", randomBytes(50'000, 1));
    auto* f = file(mnt() / "Badge me.txt");
    ASSERT_TRUE(
        pumpUntil([&] { return emblemsOf(f) == std::vector<std::string>{"emblem-zarvo-uploading"}; }, 30s))
        << "status: " << readAll(folder / "container" / "drive-status.json");

    // Finished: the file manager is told to ask again, and the badge is "In the cloud".
    const int before = standIn(f)->invalidations;
    // The count was read before this line, so an invalidation that comes straight after the change
    // isn't missed.
    zarvo::UploadSettings{}.save();
    ASSERT_TRUE(
        pumpUntil([&] { return emblemsOf(f) == std::vector<std::string>{"emblem-zarvo-uploaded"}; }, 60s));
    // The badge alone would not prove this, since emblemsOf asks by itself; the file manager asks
    // again only when it is told to.
    EXPECT_GT(standIn(f)->invalidations, before);

    // Another item is never badged: outside the drive, or the drive's root.
    auto* outside = file(folder / "container" / "drive-status.json");
    auto* root = file(mnt(), true);
    EXPECT_TRUE(emblemsOf(outside).empty());
    EXPECT_TRUE(emblemsOf(root).empty());

    // The drive goes away and comes back: every badge the file manager asked about is sent again.
    drive->stop(SIGTERM);
    ASSERT_TRUE(pumpUntil([] { return !mountedAt(mnt()); }, 30s));
    // A plain delay that keeps the loop turning. It leaves time for the loss of the drive to be
    // noticed; an immediate remount might pass as if nothing had happened.
    pumpUntil([] { return false; }, 2500ms);
    // Read after the delay, so invalidations caused by the unmount are not taken for those of the
    // remount.
    const int beforeRemount = standIn(f)->invalidations;
    ASSERT_TRUE(startDrive()) << drive->log();
    ASSERT_TRUE(pumpUntil([&] { return standIn(f)->invalidations > beforeRemount; }, 30s));
    // What it shows then is what the new status says.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Read anew on each pass, since the restarted drive may or may not still list the
            // upload as finished. Either is accepted as long as the badge agrees.
            const auto s = status();
            const bool finished = std::any_of(s.finished.begin(), s.finished.end(),
                                              [](const auto& u) { return u.file.path == "Badge me.txt"; });
            return emblemsOf(f) == (finished ? std::vector<std::string>{"emblem-zarvo-uploaded"}
                                             : std::vector<std::string>{});
        },
        30s));
    g_object_unref(f);
    g_object_unref(outside);
    g_object_unref(root);
}

TEST_F(ModuleTest, MenusFollowTheKindOfMenuAndTheSelection) {
    fs::create_directories(mnt() / "Menu folder");
    auto* folderItem = file(mnt() / "Menu folder", true);
    // Four titles include the keep item, which a folder gets only once it has a remote ID.
    ASSERT_TRUE(pumpUntil([&] { return titles({folderItem}).size() == 4; }, 90s));
    EXPECT_EQ(titles({folderItem}), (std::vector<std::string>{"Request Files…", "Keep on This Computer",
                                                              "Copy Share Link", "Stop Sharing"}));
    auto* a = uploaded("Menu a.txt", "a");
    EXPECT_EQ(titles({a}),
              (std::vector<std::string>{"Keep on This Computer", "Copy Share Link", "Stop Sharing"}));
    // A folder within a larger selection brings no "Request Files…", because a request needs one
    // definite destination.
    EXPECT_EQ(titles({a, folderItem}),
              (std::vector<std::string>{"Keep on This Computer", "Copy Share Links", "Stop Sharing"}));

    // The window's background: a folder of the drive gets "Request Files…", nothing else; the
    // drive's root, where the service takes no request, gets nothing.
    GList* background =
        nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), folderItem);
    EXPECT_EQ(titlesOf(background), std::vector<std::string>{"Request Files…"});
    nautilus_menu_item_list_free(background);
    auto* root = file(mnt(), true);
    // Null is expected, not a list without items.
    EXPECT_EQ(nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), root), nullptr);
    // The directory that contains the mount point: close to the drive, but outside it.
    auto* elsewhere = file(folder, true);
    EXPECT_EQ(nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), elsewhere),
              nullptr);
    EXPECT_TRUE(titles({elsewhere}).empty());

    // A sibling whose name differs only in case is not the listed item.
    auto* sibling = file(mnt() / "menu a.txt");
    EXPECT_EQ(titles({sibling}), (std::vector<std::string>{"Copy Share Link", "Stop Sharing"}));
    ASSERT_TRUE(choose({sibling}, "Copy Share Link"));
    std::string alert;
    // takeAlert closes the alert it reads, so the text has to be kept in the same step; a second
    // call would find nothing.
    ASSERT_TRUE(pumpUntil([&] { return !(alert = takeAlert()).empty(); }, 30s));
    EXPECT_EQ(alert, "“menu a.txt” is still uploading. Try again in a moment.");
    for (auto* f : {folderItem, a, root, elsewhere, sibling}) g_object_unref(f);
}

TEST_F(ModuleTest, KeepMarksTheItemsAndTheDriveKeepsTheirPieces) {
    // 3,145,733 bytes, five more than 3 MiB, so a size rounded to whole mebibytes would not match
    // below.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 5, 2);
    auto* f = uploaded("Keep me.bin", bytes);
    ASSERT_TRUE(choose({f}, "Keep on This Computer"));
    // The choice goes through the agent, so the list on disk changes some time after the
    // activation.
    ASSERT_TRUE(pumpUntil([] { return !zarvo::KeepList::load().ids.empty(); }, 30s));
    EXPECT_EQ(titles({f}).front(), "✓ Keep on This Computer");
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto s = status();
            // The kept size has to equal the length of the plain content, although the file is
            // sealed on the service, and all of it has to be downloaded.
            return s.keptFiles == 1 && s.keptBytes == static_cast<std::int64_t>(bytes.size()) &&
                   s.keptDownloadedBytes == s.keptBytes;
        },
        60s))
        << readAll(folder / "container" / "drive-status.json");
    // Chosen by its checked title, the same action now takes the mark away.
    ASSERT_TRUE(choose({f}, "✓ Keep on This Computer"));
    ASSERT_TRUE(pumpUntil([] { return zarvo::KeepList::load().ids.empty(); }, 30s));
    EXPECT_EQ(titles({f}).front(), "Keep on This Computer");
    g_object_unref(f);
}

TEST_F(ModuleTest, ShareLinksOfTwoPrivateItemsGoOnTheClipboardAndAVisitorOpensThem) {
    // One large and one very small file from different seeds, so links or contents that were
    // swapped would be noticed.
    const std::string first = randomBytes(1'200'000, 3), second = randomBytes(700, 4);
    auto* a = uploaded("Offer été.pdf", first);
    auto* b = uploaded("Notes.txt", second);
    clearClipboard();
    ASSERT_TRUE(choose({a, b}, "Copy Share Links"));
    std::string text;
    // A newline appears only when both links are there, as they are put on the clipboard as one
    // text.
    ASSERT_TRUE(pumpUntil([&] { return (text = clipboardText()).find('\n') != std::string::npos; }, 60s))
        << takeAlert() << "\n"
        << agent->log();
    EXPECT_EQ(takeAlert(), "");
    const auto newline = text.find('\n');
    const std::vector<std::pair<std::string, std::string>> links = {
        {text.substr(0, newline), "Offer été.pdf"}, {text.substr(newline + 1), "Notes.txt"}};
    const std::vector<std::string> contents = {first, second};
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto url = zarvo::Url::parse(links[i].first);
        ASSERT_TRUE(url) << links[i].first;
        ASSERT_TRUE(url->fragment) << "a private item's link carries its key";
        // 22 characters of unpadded base64url are what 16 bytes take up: 128 bits at 6 bits each,
        // rounded up.
        EXPECT_TRUE(std::regex_match(*url->fragment, std::regex("[A-Za-z0-9_-]{22}")));
        // find gives the first occurrence. If the key also stood in the path or the query, the
        // position would come before the last 22 characters.
        EXPECT_EQ(links[i].first.find(*url->fragment), links[i].first.size() - 22)
            << "the key is only in the fragment";
        const auto expected = folder / ("contents-" + std::to_string(i));
        writeAll(expected, contents[i]);
        nlohmann::json c = {{"url", links[i].first},
                            {"kind", "file"},
                            {"items", {{{"name", links[i].second}, {"contents", expected.string()}}}}};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the script reads it.
        std::ofstream(folder / "share-case.json") << c.dump();
        const std::string command = "python3 " ZARVO_SHARE_CHECK " " + (folder / "share-case.json").string();
        // The script reports through its exit status; zero means that the check passed for this
        // link, name and content.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Stop sharing removes both links; a failure at the service says so.
    ASSERT_TRUE(choose({a, b}, "Stop Sharing"));
    // Asks the service itself, because stopping without a problem leaves nothing to see on this
    // side.
    ASSERT_TRUE(
        pumpUntil([] { return service->request("GET", "shares", token).json()["shares"].empty(); }, 30s))
        << service->request("GET", "shares", token).body;
    // Limited to DELETE on an item's share, so the new link below can still be made and only
    // stopping it fails.
    service->injectFault({{"method", "DELETE"},
                          {"path", "/items/*/share"},
                          {"status", 503},
                          {"error", "unavailable"},
                          {"message", "Try later."},
                          {"count", 5}});
    ASSERT_TRUE(choose({a}, "Copy Share Link"));
    // The old text holds two lines, so a single line that differs from it can only be the new
    // link.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return clipboardText().find('\n') == std::string::npos && !clipboardText().empty() &&
                   clipboardText() != text;
        },
        60s));
    ASSERT_TRUE(choose({a}, "Stop Sharing"));
    std::string alert;
    ASSERT_TRUE(pumpUntil([&] { return !(alert = takeAlert()).empty(); }, 60s));
    // rfind with position 0 tests for a prefix. The reason after the colon is left open.
    EXPECT_EQ(alert.rfind("Couldn’t stop sharing “Offer été.pdf”: ", 0), 0u) << alert;
    // The service is shared by the suite, and a fault left in place would reach the tests that
    // follow.
    service->clearFaults();
    g_object_unref(a);
    g_object_unref(b);
}

// The file manager builds the selection's menu and the background's together and registers
// every item as an action under its name, one action map per window: an item runs whatever was
// registered last under its name. The request goes to the folder the item was offered for.
TEST_F(ModuleTest, RequestFilesGoesToTheSelectedFolderOrTheFolderShown) {
    // One folder inside the other, so the selection's menu and the background's menu have
    // different right answers.
    fs::create_directories(mnt() / "Projects" / "Inbox");
    auto* shown = file(mnt() / "Projects", true);
    auto* inbox = file(mnt() / "Projects" / "Inbox", true);
    ASSERT_TRUE(pumpUntil([&] { return titles({inbox}).size() == 4; }, 90s));
    const auto remoteIDOf = [&](const std::vector<std::string>& names) {
        zarvo::DriveTree tree(folder / "container" / "Drive" / "tree.json");
        auto node = tree.node(zarvo::DriveNode::rootID);
        // Walks down from the root by name; once a step fails the rest stay empty, and the result
        // is an empty string.
        for (const auto& name : names) node = node ? tree.lookup(name, node->id) : std::nullopt;
        return node && node->remoteID ? *node->remoteID : std::string();
    };
    // Read after the wait for Inbox. A nested folder can't be on the service before its parent, so
    // both IDs are there by then.
    const std::string inboxID = remoteIDOf({"Projects", "Inbox"}), shownID = remoteIDOf({"Projects"});
    ASSERT_FALSE(inboxID.empty());
    ASSERT_FALSE(shownID.empty());

    std::map<std::string, NautilusMenuItem*> actions;
    const auto registerAll = [&](GList* items) {
        for (GList* l = items; l != nullptr; l = l->next) {
            char* name = nullptr;
            g_object_get(l->data, "name", &name, nullptr);
            // Assigning replaces an earlier item of the same name, which is the collision this
            // test is about.
            actions[name] = NAUTILUS_MENU_ITEM(l->data);
            g_free(name);
        }
    };
    const auto nameOf = [](GList* items, const std::string& title) {
        for (GList* l = items; l != nullptr; l = l->next) {
            if (titlesOf(g_list_prepend(nullptr, l->data)) != std::vector<std::string>{title}) continue;
            char* name = nullptr;
            g_object_get(l->data, "name", &name, nullptr);
            std::string out = name;
            g_free(name);
            return out;
        }
        return std::string();
    };
    GList* selection = menuOf({inbox});
    GList* background = nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider), shown);
    // The order matters: if both request items had the same name, the background's would win here
    // and the selection's request would go to "Projects".
    registerAll(selection);
    registerAll(background);
    const std::string fromSelection = nameOf(selection, "Request Files…");
    const std::string fromBackground = nameOf(background, "Request Files…");
    ASSERT_FALSE(fromSelection.empty());
    ASSERT_FALSE(fromBackground.empty());

    const auto requestThrough = [&](const std::string& name) {
        // Emptied first, so the second request can't be satisfied by the link of the first.
        clearClipboard();
        const auto before = service->request("GET", "requests", token).json()["requests"].size();
        // Goes through the map and not the list, so it runs whatever was registered last under
        // that name.
        nautilus_menu_item_activate(actions.at(name));
        std::string text;
        EXPECT_TRUE(pumpUntil([&] { return !(text = clipboardText()).empty(); }, 60s)) << takeAlert();
        const auto requests = service->request("GET", "requests", token).json()["requests"];
        EXPECT_EQ(requests.size(), before + 1) << requests.dump();
        for (const auto& r : requests)
            if (r["url"] == text) return r["folderId"].get<std::string>();
        return std::string("no request with the link on the clipboard");
    };
    EXPECT_EQ(requestThrough(fromSelection), inboxID) << "the selected folder";
    EXPECT_EQ(requestThrough(fromBackground), shownID) << "the folder shown";
    EXPECT_EQ(takeAlert(), "");
    // Freed only now, because the map holds the items without references of its own.
    nautilus_menu_item_list_free(selection);
    nautilus_menu_item_list_free(background);
    g_object_unref(shown);
    g_object_unref(inbox);
}
