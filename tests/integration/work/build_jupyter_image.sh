#!/bin/bash
# build_jupyter_image.sh IMAGE...: an image that runs Debian's real Jupyter Notebook server the way
# the notebook images do (ENTRYPOINT start.sh, CMD start-notebook.py, port 8888, user jovyan with
# uid 1000 and group 100, opening on /home/jovyan), made from the host's python3.11 and its
# packages without any registry, and tagged with each IMAGE. For the work folder checks, which
# save and read files through Jupyter's contents API. DOCKER_HOST names the daemon.
set -euo pipefail
PY=/usr/bin/python3.11
command -v busybox >/dev/null || { echo "busybox missing: apt-get install busybox-static" >&2; exit 1; }
/usr/bin/python3 -c 'import notebook' 2>/dev/null || { echo "python3-notebook missing" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tessivar-jupyter-rootfs.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
R=$WORK/rootfs
mkdir -p "$R"/{bin,usr/bin,usr/local/bin,usr/lib,etc,tmp,home/jovyan/work,proc,sys,dev,run}
chmod 1777 "$R/tmp"
cp "$(command -v busybox)" "$R/bin/busybox"
for app in $("$R/bin/busybox" --list); do [ -e "$R/bin/$app" ] || ln -s busybox "$R/bin/$app"; done
cp -L "$PY" "$R/usr/bin/python3.11"
ln -s python3.11 "$R/usr/bin/python3"
tar -C / --exclude='__pycache__' --exclude='usr/lib/python3.11/test' --exclude='usr/lib/python3.11/tkinter' \
    --exclude='usr/lib/python3/dist-packages/notebook/static' \
    -cf - usr/lib/python3.11 usr/lib/python3/dist-packages | tar -C "$R" -xf -
mkdir -p "$R/usr/lib/python3/dist-packages/notebook/static"
{ ldd "$PY"; find /usr/lib/python3.11/lib-dynload /usr/lib/python3/dist-packages -name '*.so*' -exec ldd {} \; 2>/dev/null; } |
  grep -o '/[^ ]*\.so[^ ]*' | sort -u | while read -r lib; do
    [ -e "$lib" ] || continue
    mkdir -p "$R$(dirname "$lib")"
    cp -L "$lib" "$R$lib"
  done
mkdir -p "$R/lib64" && cp -L /lib64/ld-linux-x86-64.so.2 "$R/lib64/"

# The notebook images' start-up, for Jupyter Notebook 6: their --ServerApp options are its
# --NotebookApp ones; the token comes from JUPYTER_TOKEN, as there.
cat > "$R/usr/local/bin/start-notebook.py" <<'EOS'
#!/bin/sh
set -- "$@" --no-browser --ip=0.0.0.0 --port=8888 --notebook-dir=/home/jovyan
for arg; do
  shift
  case $arg in --ServerApp.*) arg="--NotebookApp.${arg#--ServerApp.}" ;; esac
  set -- "$@" "$arg"
done
exec python3 -m notebook "$@"
EOS
printf '#!/bin/sh\nexec "$@"\n' > "$R/usr/local/bin/start.sh"
chmod 0755 "$R/usr/local/bin/start-notebook.py" "$R/usr/local/bin/start.sh"
printf 'root:x:0:0:root:/root:/bin/sh\njovyan:x:1000:100::/home/jovyan:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\nusers:x:100:\n' > "$R/etc/group"
chown -R 1000:100 "$R/home/jovyan"
tar -C "$R" --numeric-owner -cf "$WORK/rootfs.tar" .
first=$1
docker import --change 'ENV PATH=/usr/local/bin:/usr/bin:/bin' --change 'ENV HOME=/home/jovyan' \
  --change 'ENV PYTHONDONTWRITEBYTECODE=1' --change 'WORKDIR /home/jovyan' --change 'USER 1000:100' \
  --change 'EXPOSE 8888' --change 'ENTRYPOINT ["start.sh"]' --change 'CMD ["start-notebook.py"]' \
  "$WORK/rootfs.tar" "$first" >/dev/null
for img in "${@:2}"; do docker tag "$first" "$img"; done
echo "built $* (Jupyter Notebook $(/usr/bin/python3 -c 'import notebook; print(notebook.__version__)'))"
