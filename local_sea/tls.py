"""A throw-away certificate authority for HTTPS tests.

Made at start in a directory of PEM files: the CA, a server certificate for
localhost and 127.0.0.1, a server certificate for another host name (to test
host-name verification), and a client certificate with its key.
"""

import datetime
import ipaddress
import os
import shutil
import ssl
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

WRONG_HOST = "wrong-host.invalid"


def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _certificate(subject, key, issuer, issuer_key, *, ca=False, hosts=(), usage=None):
    # What strict verifiers (Python 3.13's default context) ask of a chain:
    # key identifiers that link each certificate to its issuer, and key usages.
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False)
               .add_extension(x509.KeyUsage(
                   digital_signature=True, key_cert_sign=ca, crl_sign=ca, content_commitment=False,
                   key_encipherment=False, data_encipherment=False, key_agreement=False,
                   encipher_only=False, decipher_only=False), critical=True))
    if hosts:
        names = []
        for host in hosts:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(host)))
            except ValueError:
                names.append(x509.DNSName(host))
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if usage:
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _write(directory, name, cert=None, key=None):
    path = os.path.join(directory, name)
    with open(path, "wb") as out:
        if cert is not None:
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        if key is not None:
            out.write(key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
    return path


class TestCA:
    """The PEM files of one test CA; attributes are file paths."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, directory=None):
        self.temporary = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="local-sea-tls-")
        os.makedirs(self.directory, exist_ok=True)
        ca_key = _key()
        ca = _certificate("local-sea test CA", ca_key, "local-sea test CA", ca_key, ca=True)
        self.ca_pem = _write(self.directory, "ca.pem", ca)

        server_key = _key()
        server = _certificate("localhost", server_key, "local-sea test CA", ca_key,
                              hosts=("localhost", "127.0.0.1", "::1"),
                              usage=ExtendedKeyUsageOID.SERVER_AUTH)
        self.server_cert = _write(self.directory, "server.pem", server)
        self.server_key = _write(self.directory, "server-key.pem", key=server_key)

        wrong_key = _key()
        wrong = _certificate(WRONG_HOST, wrong_key, "local-sea test CA", ca_key,
                             hosts=(WRONG_HOST,), usage=ExtendedKeyUsageOID.SERVER_AUTH)
        self.wrong_host_cert = _write(self.directory, "wrong-host.pem", wrong)
        self.wrong_host_key = _write(self.directory, "wrong-host-key.pem", key=wrong_key)

        client_key = _key()
        client = _certificate("local-sea test client", client_key, "local-sea test CA", ca_key,
                              usage=ExtendedKeyUsageOID.CLIENT_AUTH)
        self.client_cert = _write(self.directory, "client.pem", client)
        self.client_key = _write(self.directory, "client-key.pem", key=client_key)

    def remove(self):
        """Delete the files, when they live in a directory made for them."""
        if self.temporary:
            shutil.rmtree(self.directory, ignore_errors=True)

    def server_context(self, wrong_host=False, require_client_cert=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if wrong_host:
            context.load_cert_chain(self.wrong_host_cert, self.wrong_host_key)
        else:
            context.load_cert_chain(self.server_cert, self.server_key)
        if require_client_cert:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.ca_pem)
        return context

    def client_context(self, with_client_cert=False):
        context = ssl.create_default_context(cafile=self.ca_pem)
        if with_client_cert:
            context.load_cert_chain(self.client_cert, self.client_key)
        return context
