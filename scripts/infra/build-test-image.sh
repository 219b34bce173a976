#!/bin/bash
# build-test-image.sh [IMAGE...]: builds the small local stand-in image without any registry and
# tags it with the given names (default: every image in catalogue-images.txt). The root file system
# is busybox-static plus the host's Debian python3.11 (with the libraries it needs) and
# notebook-standin.py, fed to `docker import`; nothing is pulled.
#
# Notebook names get the layout of the real notebook images: ENTRYPOINT start.sh runs its
# arguments, CMD start-notebook.py is the default, port 8888; `jupyter lab ...` works too. Editor
# names get the layout of the editor image: the server at $OPENVSCODE_SERVER_ROOT/bin/openvscode-server
# (where the stand-in takes its token as the editor does), an ENTRYPOINT that starts it with
# --without-connection-token and the given options, port 3000. Every image carries the label
# tessivar.demo=true so scripts and tests can tell it from a real image, and tessivar.standin with
# the stand-in's own hash (standin-hash below), so an image built from an older stand-in is rebuilt.
#
# Needs a running daemon (start-dockerd.sh) and busybox-static, python3-minimal. DOCKER_HOST is
# honoured by the docker CLI as usual. Takes a few seconds.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3.11
DOCKER=${DOCKER:-docker}
LIST="$HERE/catalogue-images.txt"

command -v busybox >/dev/null || { echo "busybox missing: apt-get install busybox-static" >&2; exit 1; }
[ -x "$PY" ] || { echo "$PY missing: apt-get install python3-minimal" >&2; exit 1; }

images=("$@")
if [ ${#images[@]} -eq 0 ]; then
  mapfile -t images < <(sed -e 's/#.*//' "$LIST" | awk 'NF {print $1}')
fi
kind_of() { awk -v img="$1" '$1 == img {print $2}' "$LIST"; }

WORK=$(mktemp -d /tmp/tessivar-rootfs.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
R=$WORK/rootfs
mkdir -p "$R"/{bin,sbin,usr/bin,usr/local/bin,usr/lib,etc,tmp,root,home/jovyan,home/.openvscode-server/bin,proc,sys,dev,run}
chmod 1777 "$R/tmp"

cp "$(command -v busybox)" "$R/bin/busybox"
for app in $("$R/bin/busybox" --list); do
  [ -e "$R/bin/$app" ] || ln -s busybox "$R/bin/$app"
done

cp -L "$PY" "$R/usr/bin/python3.11"
ln -s python3.11 "$R/usr/bin/python3"
tar -C / --exclude='__pycache__' \
    --exclude='usr/lib/python3.11/test' --exclude='usr/lib/python3.11/idlelib' \
    --exclude='usr/lib/python3.11/tkinter' --exclude='usr/lib/python3.11/ensurepip' \
    --exclude='usr/lib/python3.11/lib2to3' --exclude='usr/lib/python3.11/pydoc_data' \
    --exclude='usr/lib/python3.11/distutils' --exclude='usr/lib/python3.11/dist-packages' \
    --exclude='usr/lib/python3.11/site-packages' --exclude='usr/lib/python3.11/config-*' \
    -cf - usr/lib/python3.11 | tar -C "$R" -xf -
{ ldd "$PY"; for so in /usr/lib/python3.11/lib-dynload/*.so; do ldd "$so" 2>/dev/null || true; done; } |
  grep -o '/[^ ]*\.so[^ ]*' | sort -u | while read -r lib; do
    [ -e "$lib" ] || continue
    mkdir -p "$R$(dirname "$lib")"
    cp -L "$lib" "$R$lib"
  done
mkdir -p "$R/lib64" && cp -L /lib64/ld-linux-x86-64.so.2 "$R/lib64/"

install -m 0755 "$HERE/notebook-standin.py" "$R/usr/local/bin/start-notebook.py"
sed -i '1s|.*|#!/usr/bin/python3|' "$R/usr/local/bin/start-notebook.py"
# `jupyter lab --ServerApp.base_url=...`: the stand-in ignores words without "=".
ln -s start-notebook.py "$R/usr/local/bin/jupyter"
ln -s /usr/local/bin/start-notebook.py "$R/home/.openvscode-server/bin/openvscode-server"
cat > "$R/usr/local/bin/start.sh" <<'EOS'
#!/bin/sh
# runs the given command, as the start.sh of the notebook images does
exec "$@"
EOS
chmod 0755 "$R/usr/local/bin/start.sh"
cat > "$R/etc/passwd" <<'EOP'
root:x:0:0:root:/root:/bin/sh
jovyan:x:1000:100::/home/jovyan:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
EOP
printf 'root:x:0:\nusers:x:100:\nnogroup:x:65534:\n' > "$R/etc/group"
chown 1000:100 "$R/home/jovyan"
tar -C "$R" --numeric-owner -cf "$WORK/rootfs.tar" .

common=(--change 'ENV PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin'
        --change 'ENV PYTHONDONTWRITEBYTECODE=1'
        --change 'WORKDIR /home/jovyan'
        --change 'LABEL tessivar.demo=true'
        --change "LABEL tessivar.standin=$("$HERE/standin-hash.sh")")
notebook=tessivar/demo-notebook:latest
editor=tessivar/demo-editor:latest
$DOCKER import "${common[@]}" --change 'EXPOSE 8888' --change 'ENTRYPOINT ["start.sh"]' \
  --change 'CMD ["start-notebook.py"]' \
  --message 'tessivar demo image: a notebook stand-in, not Jupyter' "$WORK/rootfs.tar" "$notebook" >/dev/null
$DOCKER import "${common[@]}" --change 'EXPOSE 3000' --change 'ENV STANDIN_PORT=3000' \
  --change 'ENV OPENVSCODE_SERVER_ROOT=/home/.openvscode-server' \
  --change 'ENTRYPOINT ["/bin/sh", "-c", "exec ${OPENVSCODE_SERVER_ROOT}/bin/openvscode-server --host 0.0.0.0 --without-connection-token \"${@}\"", "--"]' \
  --message 'tessivar demo image: an editor stand-in, not VS Code' "$WORK/rootfs.tar" "$editor" >/dev/null
for img in "${images[@]}"; do
  if [ "$(kind_of "$img")" = editor ]; then $DOCKER tag "$editor" "$img"; else $DOCKER tag "$notebook" "$img"; fi
  echo "tagged $img (demo stand-in)"
done
