// yamux-broker: the server side of a yamux session for the agent's tunnel tests, built on
// Debian's Go yamux package. It listens on a loopback port, takes one connection (TLS that
// demands a client certificate when -ca is given), and runs one scenario against the client,
// printing one JSON line with what it saw.
//
// Mode "flood" is a broker that leaves the streams the client closed open: on each of -streams
// streams, one after another, it sends an HTTP request, reads the answer to the client's end of
// stream, then writes -bytes more and never closes the stream. After a ping (so the client has
// read every frame) it prints "flooded=N" and waits for SIGUSR1; the report then counts the
// streams the client had reset.
//
// Mode "proxy" is a long-running broker instead: it takes agent connections one after another
// (each a new session, announced as "session=N client_cn=CN"), forwards every connection to a
// second loopback port ("proxy=ADDR") onto a stream of the current session, and closes the
// current session on SIGUSR1 ("ended=N" once a session is over).
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

type report struct {
	Mode     string `json:"mode"`
	OK       bool   `json:"ok"`
	Streams  int    `json:"streams"`
	Served   int    `json:"served"`
	Reset    int    `json:"reset"`
	Bytes    int    `json:"bytes"`
	Error    string `json:"error,omitempty"`
	ClientCN string `json:"client_cn,omitempty"`
}

func main() {
	mode := flag.String("mode", "echo", "echo | backlog | halfclose | flood | close | proxy")
	streams := flag.Int("streams", 4, "streams to open")
	size := flag.Int("bytes", 1<<20, "bytes per stream")
	cert := flag.String("cert", "", "server certificate (PEM); TLS when set")
	key := flag.String("key", "", "server key (PEM)")
	ca := flag.String("ca", "", "CA that signs client certificates (demanded when set)")
	flag.Parse()

	var tlsCfg *tls.Config
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fail(*mode, err)
		}
		tlsCfg = &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12}
		if *ca != "" {
			pem, err := ioutil.ReadFile(*ca)
			if err != nil {
				fail(*mode, err)
			}
			pool := x509.NewCertPool()
			pool.AppendCertsFromPEM(pem)
			tlsCfg.ClientCAs = pool
			tlsCfg.ClientAuth = tls.RequireAndVerifyClientCert
		}
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail(*mode, err)
	}
	if *mode == "proxy" {
		proxy(ln, tlsCfg)
		return
	}
	fmt.Printf("addr=%s\n", ln.Addr().String())
	os.Stdout.Sync()
	ln.(*net.TCPListener).SetDeadline(time.Now().Add(60 * time.Second))
	conn, err := ln.Accept()
	if err != nil {
		fail(*mode, err)
	}
	rep := report{Mode: *mode, Streams: *streams}
	if tlsCfg != nil {
		conn, rep.ClientCN, err = handshake(conn, tlsCfg)
		if err != nil {
			fail(*mode, err)
		}
	}
	ycfg := yamux.DefaultConfig()
	ycfg.LogOutput = ioutil.Discard
	ycfg.EnableKeepAlive = false
	sess, err := yamux.Server(conn, ycfg)
	if err != nil {
		fail(*mode, err)
	}
	switch *mode {
	case "echo":
		echo(sess, &rep, *streams, *size)
	case "backlog":
		backlog(sess, &rep, *streams)
	case "halfclose":
		halfClose(sess, &rep)
	case "flood":
		flood(sess, &rep, *streams, *size)
	case "close":
		rep.OK = true
	}
	sess.Close()
	out, _ := json.Marshal(rep)
	fmt.Println(string(out))
}

func fail(mode string, err error) {
	out, _ := json.Marshal(report{Mode: mode, Error: err.Error()})
	fmt.Println(string(out))
	os.Exit(1)
}

// Each stream carries size random bytes to the client, which echoes them; both directions run
// at once, so the client's window updates pace the broker.
func echo(sess *yamux.Session, rep *report, n, size int) {
	var wg sync.WaitGroup
	var mu sync.Mutex
	ok := true
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			s, err := sess.Open()
			if err != nil {
				mu.Lock()
				ok, rep.Error = false, err.Error()
				mu.Unlock()
				return
			}
			defer s.Close()
			data := make([]byte, size)
			rand.Read(data)
			go func() {
				s.Write(data)
			}()
			got := make([]byte, size)
			if _, err := io.ReadFull(s, got); err != nil || !bytes.Equal(got, data) {
				mu.Lock()
				ok = false
				if err != nil {
					rep.Error = err.Error()
				} else {
					rep.Error = "echo differs"
				}
				mu.Unlock()
				return
			}
			mu.Lock()
			rep.Served++
			rep.Bytes += size
			mu.Unlock()
		}()
	}
	wg.Wait()
	rep.OK = ok
}

// Opens n streams while the client is not accepting; each then waits for one byte back.
func backlog(sess *yamux.Session, rep *report, n int) {
	var wg sync.WaitGroup
	var mu sync.Mutex
	for i := 0; i < n; i++ {
		s, err := sess.Open()
		if err != nil {
			rep.Error = err.Error()
			return
		}
		s.Write([]byte{'x'})
		wg.Add(1)
		go func(s net.Conn) {
			defer wg.Done()
			defer s.Close()
			s.SetReadDeadline(time.Now().Add(30 * time.Second))
			b := make([]byte, 1)
			_, err := io.ReadFull(s, b)
			mu.Lock()
			if err == nil {
				rep.Served++
			} else {
				rep.Reset++
			}
			mu.Unlock()
		}(s)
	}
	wg.Wait()
	rep.OK = true
}

// Sends "ping", reads the client's answer up to the client's end of stream, then still sends
// "after" on the half-closed stream before closing it.
func halfClose(sess *yamux.Session, rep *report) {
	s, err := sess.Open()
	if err != nil {
		rep.Error = err.Error()
		return
	}
	s.Write([]byte("ping"))
	s.SetReadDeadline(time.Now().Add(30 * time.Second))
	got, err := ioutil.ReadAll(s)
	if err != nil {
		rep.Error = err.Error()
		return
	}
	if _, err := s.Write([]byte("after")); err != nil {
		rep.Error = err.Error()
		return
	}
	s.Close()
	rep.OK = string(got) == "pong"
	rep.Bytes = len(got)
	time.Sleep(200 * time.Millisecond) // let "after" and the FIN reach the client
}

func flood(sess *yamux.Session, rep *report, n, size int) {
	usr1 := make(chan os.Signal, 1)
	signal.Notify(usr1, syscall.SIGUSR1)
	req := []byte("GET /flood HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")
	data := make([]byte, size)
	rand.Read(data)
	var held []*yamux.Stream
	for i := 0; i < n; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			rep.Error = err.Error()
			return
		}
		held = append(held, s)
		s.SetDeadline(time.Now().Add(30 * time.Second))
		if _, err := s.Write(req); err != nil {
			rep.Error = "request: " + err.Error()
			return
		}
		if _, err := ioutil.ReadAll(s); err != nil {
			rep.Error = "answer: " + err.Error()
			return
		}
		if _, err := s.Write(data); err != nil {
			rep.Error = "flood: " + err.Error()
			return
		}
		rep.Served++
		rep.Bytes += size
	}
	if _, err := sess.Ping(); err != nil {
		rep.Error = "ping: " + err.Error()
		return
	}
	fmt.Printf("flooded=%d\n", n)
	os.Stdout.Sync()
	<-usr1
	// A stream the client reset reads as a reset; one it still holds reads its end of stream.
	b := make([]byte, 1)
	for _, s := range held {
		s.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, err := s.Read(b); err == yamux.ErrConnectionReset {
			rep.Reset++
		}
	}
	rep.OK = true
}

// The server side of the TLS handshake; the client certificate's common name when one came.
func handshake(conn net.Conn, cfg *tls.Config) (net.Conn, string, error) {
	tc := tls.Server(conn, cfg)
	tc.SetDeadline(time.Now().Add(30 * time.Second))
	if err := tc.Handshake(); err != nil {
		conn.Close()
		return nil, "", err
	}
	tc.SetDeadline(time.Time{})
	cn := ""
	if peers := tc.ConnectionState().PeerCertificates; len(peers) > 0 {
		cn = peers[0].Subject.CommonName
	}
	return tc, cn, nil
}

func proxy(ln net.Listener, tlsCfg *tls.Config) {
	front, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("proxy", err)
	}
	var mu sync.Mutex
	var cur *yamux.Session
	var out sync.Mutex
	say := func(f string, a ...interface{}) {
		out.Lock()
		fmt.Printf(f, a...)
		os.Stdout.Sync()
		out.Unlock()
	}
	say("addr=%s\nproxy=%s\n", ln.Addr().String(), front.Addr().String())

	usr1 := make(chan os.Signal, 4)
	signal.Notify(usr1, syscall.SIGUSR1)
	go func() {
		for range usr1 {
			mu.Lock()
			if cur != nil {
				cur.Close()
			}
			mu.Unlock()
		}
	}()

	go func() {
		for {
			c, err := front.Accept()
			if err != nil {
				return
			}
			go func(c net.Conn) {
				defer c.Close()
				mu.Lock()
				s := cur
				mu.Unlock()
				if s == nil {
					return
				}
				st, err := s.Open()
				if err != nil {
					return
				}
				defer st.Close()
				done := make(chan struct{})
				go func() {
					io.Copy(st, c)
					st.Close() // our end of stream; the answer still comes back
					close(done)
				}()
				io.Copy(c, st)
				c.(*net.TCPConn).CloseWrite()
				<-done
			}(c)
		}
	}()

	for n := 1; ; n++ {
		conn, err := ln.Accept()
		if err != nil {
			fail("proxy", err)
		}
		cn := ""
		if tlsCfg != nil {
			conn, cn, err = handshake(conn, tlsCfg)
			if err != nil {
				say("handshake_error=%s\n", err.Error())
				n--
				continue
			}
		}
		ycfg := yamux.DefaultConfig()
		ycfg.LogOutput = ioutil.Discard
		sess, err := yamux.Server(conn, ycfg)
		if err != nil {
			fail("proxy", err)
		}
		mu.Lock()
		cur = sess
		mu.Unlock()
		say("session=%d client_cn=%s\n", n, cn)
		go func(n int, sess *yamux.Session) {
			<-sess.CloseChan()
			say("ended=%d\n", n)
		}(n, sess)
	}
}
