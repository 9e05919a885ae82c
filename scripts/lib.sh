# Shared by scripts/test and scripts/demo (sourced, not run).

# The Debian packages the build needs (clang and its runtimes for the fuzz and tsan presets).
fenro_packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libjpeg-dev
                libusb-1.0-0-dev umockdev libumockdev-dev clang-14 libclang-rt-14-dev)

# Installs the packages that are missing, and only those.
fenro_install_packages() {
  local missing=() p sudo=""
  for p in "${fenro_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  fi
}
