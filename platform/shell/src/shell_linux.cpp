// The Linux parts every shell shares: single instance over a Unix socket, and
// the window icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;

// Whether the process at the other end of a connected Unix socket runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // A failed query counts as another user, so doubt leads to refusal.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

// Owns the listening socket, its file and the thread that answers later starts. The handler runs
// on that thread, not on the one that created the guard.
class SocketGuard final : public SingleInstance {
 public:
  SocketGuard(int fd, std::filesystem::path path, SecondInstanceHandler handler)
      : fd_(fd), path_(std::move(path)), thread_([this, h = std::move(handler)] { serve(h); }) {}
  ~SocketGuard() override {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends serve(). Joining before the
    // close keeps the thread from using a descriptor number that has been reused. A handler still
    // running is waited for, so it must not destroy the guard.
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  // Serves one client at a time: read up to its end of stream, parse, then call the handler.
  void serve(const SecondInstanceHandler& handler) {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These errors concern a single attempt; any other one ends the thread for good.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::string text;
      if (same_user(client)) {
        // A later start sends at once; one that stalls is dropped.
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buf[4096];
        // Reads until the sender closes its end or the text passes the limit. The size is tested
        // before each read, so the text can exceed the limit by at most one buffer. An error,
        // including the timeout, clears the text so that half a message is never parsed.
        for (ssize_t n;
             text.size() <= kMaxSecondStartMessage && (n = ::read(client, buf, sizeof buf)) != 0;) {
          if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            break;
          }
          text.append(buf, std::size_t(n));
        }
      }
      ::close(client);
      // Covers clients of another user, failed reads and connections that sent nothing.
      if (text.empty()) continue;
      if (auto start = parse_second_start(text)) handler(std::move(start->args), std::move(start->cwd));
    }
  }

  int fd_;
  std::filesystem::path path_;
  // Declared last because members are initialised in this order: the thread uses fd_ as soon as it
  // starts.
  std::thread thread_;
};

// A write may take only part of the text, so the loop continues from the first unsent byte. A
// result of 0 is treated as an error, which avoids looping without progress.
common::Status send_all(int fd, std::string_view text) {
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(common::os_error("send to the first instance", errno));
    sent += std::size_t(n);
  }
  return {};
}

}  // namespace

// Three outcomes: a guard means this process is the first instance, a null pointer means the
// arguments went to a running one, and an error means neither could be settled.
common::Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    std::string_view identifier, const std::filesystem::path& runtime_dir,
    const std::vector<std::string>& args, SecondInstanceHandler on_second_instance) {
  const std::filesystem::path path = runtime_dir / (std::string(identifier) + ".instance");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because one byte is needed for the terminating null, which the zeroed
  // addr supplies.
  if (path.native().size() >= sizeof addr.sun_path)
    return fail(ErrorKind::invalid_argument, "instance socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // Another start may bind between the failed connect and the bind here. The second round then
  // connects to it instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(common::os_error("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Only a first instance of this user hears the arguments.
      if (!same_user(fd)) {
        ::close(fd);
        return fail(ErrorKind::permission_denied, path.string() + " belongs to another user");
      }
      // If the current directory cannot be read, an empty one is sent and the start goes ahead.
      std::error_code ec;
      std::string cwd = std::filesystem::current_path(ec).string();
      // The close that follows is the end of stream serve() reads up to.
      common::Status sent = send_all(fd, second_start_message(SecondStart{args, std::move(cwd)}));
      ::close(fd);
      if (!sent) return std::unexpected(sent.error());
      return std::unique_ptr<SingleInstance>();
    }
    // Left in place, the file would make bind fail with EADDRINUSE.
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // stale: its owner is gone
    // Owner-only from its creation (the umask decides a socket's mode).
    const mode_t old_mask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Saved at once, before the calls that follow can overwrite errno.
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound && ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, 8) == 0)
      return std::unique_ptr<SingleInstance>(
          std::make_unique<SocketGuard>(fd, path, std::move(on_second_instance)));
    const int err = bound ? errno : bind_error;
    ::close(fd);
    // Removes the file only if this process created it; after a failed bind it may belong to
    // another instance.
    if (bound) ::unlink(path.c_str());
    // Only a taken address is worth a second round.
    if (err != EADDRINUSE) return std::unexpected(common::os_error("bind " + path.string(), err));
  }
  return fail(ErrorKind::unavailable, "could not take the single-instance guard");
}

namespace {

// Owns one reference to a pixbuf and can be moved but not copied. The pointer constructor takes
// over a reference the caller already holds; move assignment swaps, so the old image is released
// with the source.
struct PixbufRef {
  GdkPixbuf* p = nullptr;
  PixbufRef() = default;
  explicit PixbufRef(GdkPixbuf* pixbuf) : p(pixbuf) {}
  PixbufRef(PixbufRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  PixbufRef& operator=(PixbufRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

// Decodes one PNG image of the group; nothing else is read.
common::Result<PixbufRef> decode_png(std::span<const uint8_t> png) {
  // Filled by the loader calls; refuse adds its text to the message and frees it.
  GError* error = nullptr;
  auto refuse = [&](std::string what) -> std::unexpected<common::Error> {
    if (error) {
      what += ": ";
      what += error->message;
      g_error_free(error);
    }
    return fail(ErrorKind::invalid_argument, std::move(what));
  };
  // GdkPixbuf hands out whatever rows arrived; a whole PNG ends with IEND.
  // Checked before a loader exists: one dropped unclosed leaks its decoder.
  static constexpr uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  // The length is tested first, since stepping back from the end of a shorter span would leave it.
  if (png.size() < sizeof kEnd || !std::equal(std::begin(kEnd), std::end(kEnd), png.end() - sizeof kEnd))
    return refuse("an icon image is cut short");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return refuse("no PNG decoder");
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // Closed even after a failed write. The error is passed only if the write succeeded, because
  // GLib expects a GError that is not already set.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  PixbufRef out;
  if (written && closed) {
    // The loader keeps ownership of this pixbuf, so a reference is added before the loader is
    // released.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      out = PixbufRef(GDK_PIXBUF(g_object_ref(pixbuf)));
  }
  g_object_unref(loader);
  if (!out.p) return refuse("an icon image is not a PNG image");
  return out;
}

}  // namespace

common::Result<IconImage> load_window_icon(IconGroup group) {
  // Linux has no system icon size: the size a Windows desktop uses by default.
  const uint32_t size = kDefaultIconSize;
  std::vector<PixbufRef> images;
  // One image that does not decode fails the whole group, even if another would have fitted.
  for (std::span<const uint8_t> png : group) images.push_back(ROVU_TRY(decode_png(png)));
  if (images.empty()) return fail(ErrorKind::not_found, "the program carries no icon images");
  // The image of that size, else the nearest larger, else the largest.
  const PixbufRef* best = nullptr;
  auto edge = [](const PixbufRef& i) {
    return uint32_t(std::max(gdk_pixbuf_get_width(i.p), gdk_pixbuf_get_height(i.p)));
  };
  for (const PixbufRef& image : images) {
    if (!best) {
      best = &image;
      continue;
    }
    const uint32_t e = edge(image), b = edge(*best);
    // Below the wanted size bigger is better, and from there on smaller is better. For a size of
    // 32, the edges 16, 64, 48 and 256 move the choice from 16 to 64 to 48, where it stays. Equal
    // edges keep the earlier image.
    if ((b < size && e > b) || (e >= size && e < b)) best = &image;
  }
  PixbufRef scaled;
  GdkPixbuf* chosen = best->p;
  // Both sides are forced to the wanted size, so an image that is not square is stretched.
  if (gdk_pixbuf_get_width(chosen) != int(size) || gdk_pixbuf_get_height(chosen) != int(size)) {
    scaled = PixbufRef(gdk_pixbuf_scale_simple(chosen, int(size), int(size), GDK_INTERP_HYPER));
    if (!scaled.p) return fail(ErrorKind::resource_exhausted, "the icon could not be scaled");
    chosen = scaled.p;
  }
  // Rows of red, green, blue and alpha, top to bottom; an image without
  // alpha is opaque.
  const int channels = gdk_pixbuf_get_n_channels(chosen);
  const bool alpha = gdk_pixbuf_get_has_alpha(chosen);
  // The copy below reads one byte per channel, so any other depth or too few channels is refused.
  if (gdk_pixbuf_get_bits_per_sample(chosen) != 8 || channels < (alpha ? 4 : 3))
    return fail(ErrorKind::invalid_argument, "the icon image has an unusual pixel layout");
  // Rows may be padded, so the next row is found by the stride and not by width times channels.
  const int stride = gdk_pixbuf_get_rowstride(chosen);
  const guint8* pixels = gdk_pixbuf_read_pixels(chosen);
  IconImage icon;
  icon.width = icon.height = size;
  icon.rgba.resize(std::size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      const guint8* from = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
      uint8_t* to = &icon.rgba[(std::size_t(y) * size + x) * 4];
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      // Without alpha a fourth byte would belong to the next pixel or the padding.
      to[3] = alpha ? from[3] : 255;
    }
  return icon;
}

}  // namespace rovuvirod::platform::shell
