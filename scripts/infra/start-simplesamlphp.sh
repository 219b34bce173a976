#!/bin/bash
# start-simplesamlphp.sh DIR PORT: a real SAML 2.0 identity provider for the tests, Debian's
# SimpleSAMLphp 1.19, served by PHP's built-in server on 127.0.0.1:PORT from a private
# configuration under DIR (SIMPLESAMLPHP_CONFIG_DIR; /etc/simplesamlphp is only copied, never
# changed). Its pid goes to DIR/php.pid; stop it with: kill "$(cat DIR/php.pid)".
#
# Users (exampleauth:UserPass): alice/alicepw (eduPersonPrincipalName alice@example.org, uid alice),
# bob/bobpw (no eduPersonPrincipalName; email bob@mail.example, uid bob).
# Metadata: http://127.0.0.1:PORT/saml2/idp/metadata.php
#
# start-simplesamlphp.sh --sp DIR SP_METADATA_FILE: registers a service provider from its own
# metadata (converted by SimpleSAMLphp's parser) while the server runs; the server reads its
# configuration on every request. SIGN=both|response|assertion chooses what the provider signs,
# ENCRYPT=1 encrypts the assertion for the service provider's encryption key. Signatures of the
# service provider's requests are checked.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SSP=/usr/share/simplesamlphp
[ -d "$SSP/www" ] || { echo "simplesamlphp missing: scripts/install-deps.sh saml" >&2; exit 1; }

if [ "${1:-}" = "--sp" ]; then
  SD=$2 SP_METADATA=$3
  C=$SD/config
  sign_assertion=true sign_response=true
  case ${SIGN:-both} in
    assertion) sign_response=false ;;
    response) sign_assertion=false ;;
    both) ;;
    *) echo "SIGN=both|response|assertion" >&2; exit 2 ;;
  esac
  encrypt=false; [ "${ENCRYPT:-0}" = 1 ] && encrypt=true
  # What to sign is set on the service provider's entry: its metadata's WantAssertionsSigned="true"
  # would otherwise make SimpleSAMLphp sign the assertion whatever the provider's own setting.
  SIMPLESAMLPHP_CONFIG_DIR=$C php -r '
    require "/usr/share/simplesamlphp/lib/_autoload.php";
    $entities = \SimpleSAML\Metadata\SAMLParser::parseDescriptorsString(file_get_contents($argv[1]));
    echo "<?php\n";
    foreach ($entities as $id => $e) {
      $m = $e->getMetadata20SP();
      if ($m === null) continue;
      unset($m["entityDescriptor"], $m["expire"]);
      $m["saml20.sign.assertion"] = $argv[2] === "true";
      $m["saml20.sign.response"] = $argv[3] === "true";
      $m["assertion.encryption"] = $argv[4] === "true";
      $m["validate.authnrequest"] = true;
      $m["validate.logout"] = true;
      $m["signature.algorithm"] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
      echo "\$metadata[" . var_export($id, true) . "] = " . var_export($m, true) . ";\n";
    }' "$SP_METADATA" "$sign_assertion" "$sign_response" "$encrypt" > "$C/metadata/saml20-sp-remote.php.new"
  mv "$C/metadata/saml20-sp-remote.php.new" "$C/metadata/saml20-sp-remote.php"
  exit 0
fi

SD=$1 PORT=$2
C=$SD/config
mkdir -p "$SD/tmp" "$SD/log" "$SD/data" "$SD/cert"
rm -rf "$C"; cp -r /etc/simplesamlphp "$C"
# The key pair outlives a restart of the provider (a new one would be a key rollover).
[ -f "$SD/cert/idp.key" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=test-idp \
  -keyout "$SD/cert/idp.key" -out "$SD/cert/idp.crt" 2>/dev/null

cat >> "$C/config.php" <<PHP

\$config['baseurlpath'] = 'http://127.0.0.1:$PORT/';
\$config['certdir'] = '$SD/cert/';
\$config['loggingdir'] = '$SD/log/';
\$config['datadir'] = '$SD/data/';
\$config['tempdir'] = '$SD/tmp';
\$config['metadatadir'] = '$C/metadata/';
\$config['secretsalt'] = '$(openssl rand -hex 16)';
\$config['auth.adminpassword'] = '$(openssl rand -hex 8)';
\$config['technicalcontact_email'] = 'test@example.org';
\$config['enable.saml20-idp'] = true;
\$config['module.enable'] = ['exampleauth' => true, 'core' => true, 'saml' => true];
\$config['logging.handler'] = 'file';
\$config['logging.level'] = SimpleSAML\\Logger::INFO;
\$config['session.cookie.secure'] = false;
// Its default for browsers that know SameSite=None is None, which they drop without Secure (plain
// http on loopback here): the session would never stick.
\$config['session.cookie.samesite'] = 'Lax';
\$config['session.phpsession.savepath'] = '$SD/tmp';
PHP

cat > "$C/authsources.php" <<'PHP'
<?php
$config = [
    'admin' => ['core:AdminPassword'],
    'example-userpass' => [
        'exampleauth:UserPass',
        'alice:alicepw' => ['uid' => ['alice'], 'eduPersonPrincipalName' => ['alice@example.org'],
                            'email' => ['alice@mail.example']],
        'bob:bobpw' => ['uid' => ['bob'], 'email' => ['bob@mail.example']],
    ],
];
PHP

cat > "$C/metadata/saml20-idp-hosted.php" <<'PHP'
<?php
$metadata['__DYNAMIC:1__'] = [
    'host' => '__DEFAULT__',
    'privatekey' => 'idp.key',
    'certificate' => 'idp.crt',
    'auth' => 'example-userpass',
    'signature.algorithm' => 'http://www.w3.org/2001/04/xmldsig-more#rsa-sha256',
    'attributes.NameFormat' => 'urn:oasis:names:tc:SAML:2.0:attrname-format:basic',
];
PHP
echo '<?php' > "$C/metadata/saml20-sp-remote.php"

if [ -f "$SD/php.pid" ] && kill -0 "$(cat "$SD/php.pid")" 2>/dev/null; then kill "$(cat "$SD/php.pid")"; sleep 0.3; fi
SIMPLESAMLPHP_CONFIG_DIR=$C "$HERE/detach.sh" "$SD/php.log" php -S "127.0.0.1:$PORT" -t "$SSP/www" &
echo $! > "$SD/php.pid"
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/saml2/idp/metadata.php" && break
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$PORT/saml2/idp/metadata.php" || { tail -20 "$SD/php.log" "$SD/log/"* >&2 2>/dev/null; exit 1; }
echo "http://127.0.0.1:$PORT/saml2/idp/metadata.php"
