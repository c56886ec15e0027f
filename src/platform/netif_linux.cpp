// Linux stand-ins for the interface sources of the link observation: getifaddrs, sysfs for the
// interface list, /proc/net/route for the IPv4 routers, the USB device tree for product names.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netif.h"
#include "platform/raii.h"
#include "platform/rtnl_dump.h"

namespace {

// Reads at most `cap` - 1 bytes of a small file into `out`, NUL-terminated, without the
// trailing newline. False when the file cannot be read.
bool read_small(const std::string& path, char* out, size_t cap) {
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t got = 0;
  while (got + 1 < cap) {
    ssize_t n = read(fd.get(), out + got, cap - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += size_t(n);
  }
  out[got] = '\0';
  while (got > 0 && (out[got - 1] == '\n' || out[got - 1] == '\r')) out[--got] = '\0';
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An interface name usable as one sysfs path component.
bool sane_name(const char* name) {
  size_t n = strnlen(name, IFNAMSIZ);
  if (n == 0 || n >= IFNAMSIZ) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

// A network device without hardware behind it: no "device" link, and its sysfs folder under
// /sys/devices/virtual/net.
bool software_device(const std::string& dir) {
  if (exists(dir + "/device")) return false;
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return false;
  return strncmp(real, "/sys/devices/virtual/net/", 25) == 0;
}

std::string driver_of(const std::string& dir) {
  char target[512];
  ssize_t n = readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  return base ? base + 1 : target;
}

int linux_getifaddrs(struct ifaddrs** out) { return getifaddrs(out) == 0 ? 0 : -1; }
void linux_freeifaddrs(struct ifaddrs* list) {
  if (list) freeifaddrs(list);
}
unsigned linux_nametoindex(const char* name) { return if_nametoindex(name); }

bool linux_list_present() { return exists("/sys/class/net"); }

bool linux_describe(const char* name, qm_netif_info* out) {
  if (!name || !out || !sane_name(name)) return false;
  const std::string dir = std::string("/sys/class/net/") + name;
  char buf[32];
  // sysfs shows the namespace it was mounted in: an entry of the same name that is another
  // interface (another index) does not describe ours.
  if (!read_small(dir + "/ifindex", buf, sizeof buf) ||
      strtoul(buf, nullptr, 10) != if_nametoindex(name))
    return false;
  if (!read_small(dir + "/type", buf, sizeof buf)) return false;
  const unsigned long arphrd = strtoul(buf, nullptr, 10);
  memset(out, 0, sizeof *out);
  // A label the user set wins over every name we make up.
  const bool aliased =
      read_small(dir + "/ifalias", out->display, sizeof out->display) && out->display[0];

  if (exists(dir + "/wireless") || exists(dir + "/phy80211")) out->type = QM_NETIF_WIFI;
  else if (exists(dir + "/bridge")) out->type = QM_NETIF_BRIDGE;
  else if (exists(dir + "/bonding")) out->type = QM_NETIF_BOND;
  else if (exists(dir + "/tun_flags") || arphrd == ARPHRD_NONE) out->type = QM_NETIF_TUNNEL;
  else if (arphrd == ARPHRD_LOOPBACK) out->type = QM_NETIF_LOOPBACK;
  // A device the kernel made up (veth, ifb, dummy, macvlan: no hardware behind it) is a link
  // only when its alias names it one; containers and virtual machines bring dozens of them.
  else if (arphrd == ARPHRD_ETHER)
    out->type = aliased || !software_device(dir) ? QM_NETIF_ETHERNET : QM_NETIF_OTHER;
  else out->type = QM_NETIF_OTHER;

  if (aliased) return true;
  const std::string drv = driver_of(dir);
  const char* display = "unknown interface";
  if (drv == "ipheth") display = "iPhone USB";
  else if (drv == "rndis_host") display = "Android USB";
  else if (drv == "cdc_ether" || drv == "cdc_ncm") display = "USB Ethernet";
  else if (out->type == QM_NETIF_WIFI) display = "Wi-Fi";
  else if (out->type == QM_NETIF_ETHERNET) display = "Ethernet";
  snprintf(out->display, sizeof out->display, "%s", display);
  return true;
}

// One row per interface that appears in the IPv4 routing table, in order of appearance; the
// router is the gateway of the interface's default route.
size_t linux_ipv4_services(qm_ipv4_service_row* rows, size_t cap) {
  if (!rows || cap == 0) return 0;
  FILE* f = fopen("/proc/net/route", "re");
  if (!f) return 0;
  size_t count = 0;
  char line[512];
  bool header = true;
  while (fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    char ifname[64];
    unsigned long dest = 0, gw = 0, flags = 0, mask = 0;
    int refcnt = 0, use = 0, metric = 0;
    if (sscanf(line, "%63s %lx %lx %lx %d %d %d %lx", ifname, &dest, &gw, &flags, &refcnt, &use,
               &metric, &mask) != 8)
      continue;
    const size_t name_len = strlen(ifname);
    if (name_len >= sizeof rows[0].name) continue;
    size_t i = 0;
    while (i < count && strcmp(rows[i].name, ifname) != 0) ++i;
    if (i == count) {
      if (count == cap) continue;
      memset(&rows[count], 0, sizeof rows[count]);
      memcpy(rows[count].name, ifname, name_len + 1);  // fits: checked above
      ++count;
    }
    const bool is_default = dest == 0 && mask == 0;
    if (is_default && (flags & RTF_GATEWAY) && (flags & RTF_UP) && rows[i].router[0] == '\0') {
      struct in_addr a;
      a.s_addr = uint32_t(gw);  // the file prints the address as the host reads it
      inet_ntop(AF_INET, &a, rows[i].router, sizeof rows[i].router);
    }
  }
  fclose(f);
  return count;
}

bool linux_usb_products(qm_netif_product_fn fn, void* ctx) {
  DIR* d = opendir("/sys/bus/usb/devices");
  if (!d) return false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char product[512];
    if (read_small(std::string("/sys/bus/usb/devices/") + e->d_name + "/product", product,
                   sizeof product))
      fn(ctx, product);
  }
  closedir(d);
  return true;
}

int linux_interface_table(void* buf, size_t* len) {
  if (!len) return EINVAL;
  std::vector<uint8_t> data;
  int e = qm::platform::collect_interface_table(data, qm::platform::rtnl_getlink_once);
  if (e != 0) return e;
  if (!buf) {
    *len = data.size();
    return 0;
  }
  if (data.size() > *len) return ENOMEM;
  if (!data.empty()) memcpy(buf, data.data(), data.size());
  *len = data.size();
  return 0;
}

int linux_monotonic(struct timespec* out) { return clock_gettime(CLOCK_MONOTONIC, out); }

const qm_netif_platform linux_table = {
    linux_getifaddrs,      linux_freeifaddrs,   linux_nametoindex,
    linux_list_present,    linux_describe,      linux_ipv4_services,
    linux_usb_products,    linux_interface_table, linux_monotonic,
};

std::atomic<const qm_netif_platform*> current{&linux_table};

}  // namespace

const qm_netif_platform* qm_platform_netif(void) { return current.load(); }
void qm_platform_set_netif(const qm_netif_platform* p) { current.store(p ? p : &linux_table); }
const qm_netif_platform* qm_platform_netif_linux(void) { return &linux_table; }
