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

# Node.js and npm for the browser tests, as commands rather than packages: a
# machine may already have a Node from elsewhere, whose bundled npm Debian's
# npm package conflicts with, so Debian's are installed only when missing.
AV_COMMAND_PACKAGES=(
  node:nodejs
  npm:npm
)

# Installs whatever of AV_PACKAGES is missing; apt-get update runs only then.
ensure_packages() {
  local missing=()
  local -A installed=()
  local pkg status entry
  # One query for all: each dpkg-query reads the whole package database.
  while read -r pkg status; do
    [ "$status" = "install ok installed" ] && installed[$pkg]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${AV_PACKAGES[@]}" 2>/dev/null || true)
  for pkg in "${AV_PACKAGES[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
  done
  for entry in "${AV_COMMAND_PACKAGES[@]}"; do
    command -v "${entry%%:*}" >/dev/null || missing+=("${entry#*:}")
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

# Builds the program alone in the Release tree, saying only what it compiles
# and links: nothing when it is up to date. Configuring happens only while the
# tree has no build files (a configure that failed leaves a cache but none)
# and shows its output only when it fails; errors always show.
build_program() {
  if [ ! -f build/Makefile ] && [ ! -f build/build.ninja ]; then
    local output
    if ! output=$(cmake -S . -B build -DCMAKE_BUILD_TYPE=Release 2>&1); then
      printf '%s\n' "$output"
      return 1
    fi
  fi
  cmake --build build -j"$(av_jobs)" --target corvelane-antivirus |
    sed -u -n -E '/^\[ *[0-9]+%\] (Building|Linking)/p'
}
