# Sourced by the benchmarks that show windows: starts a private Xvfb with
# openbox on a free display and a scratch home, and stops them on exit.
# Needs $scratch (a folder the caller removes); sets DISPLAY and the XDG folders.
xpid=""
stop_display() { [ -n "$xpid" ] && kill "$xpid" 2>/dev/null; wait 2>/dev/null; }
for n in $(seq 200 300); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
    export DISPLAY=":$n"
    break
  fi
done
HOME="$scratch" openbox --sm-disable >/dev/null 2>&1 &
sleep 0.5
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_BACKEND=x11
