# A TLS front for the stand-in backend, so a benchmark's worker talks https as a person's does.
#   python3 scripts/tls-front.py CERT KEY LISTEN_PORT BACKEND_PORT
# Listens on 127.0.0.1:LISTEN_PORT, ends TLS with CERT/KEY and passes the bytes on to 127.0.0.1:BACKEND_PORT.
# Prints "listening" once it accepts connections. Used by scripts/idle-cost.sh only.
import socket, ssl, sys, threading

cert, key, listen_port, backend_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    try:
        tls = context.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    backend = socket.create_connection(("127.0.0.1", backend_port))
    threading.Thread(target=pump, args=(backend, tls), daemon=True).start()
    pump(tls, backend)


server = socket.create_server(("127.0.0.1", listen_port))
print("listening", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
