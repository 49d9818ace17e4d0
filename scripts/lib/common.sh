# Shared by scripts/run and scripts/test: Debian packages and the Release build.

# One package a line, so that additions stay separate.
AV_PACKAGES=(
  cmake
  g++
  make
  pkg-config
  libgtest-dev
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  python3
  curl
  util-linux
  dosfstools
  locales
  libzip-dev
  zlib1g-dev
  nlohmann-json3-dev
  libcpp-httplib-dev
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libx11-dev
  xvfb
  x11-utils
  imagemagick
  chromium
  fonts-noto-color-emoji
)

# Installs whatever of AV_PACKAGES is missing; apt-get update runs only then.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "${AV_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Run as root to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

av_jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds the Release tree in build/.
build_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j"$(av_jobs)"
}
