#!/usr/bin/env bash
# Builds the sensitive-word benchmark input under DIR (default
# /tmp/trel-sensitive-bench), outside the repository:
#   DIR/tree          about 600 MB copied from this machine: C headers, the Free
#                     Pascal sources, Python's library (with its .pyc files),
#                     /usr/share/doc (many .gz files), vim's runtime, perl,
#                     cmake and i18n data, plus hidden files, CRLF lines and
#                     Chinese text;
#   DIR/patterns.txt  200 patterns, one a line: plain English words, Chinese
#                     words and regular expressions (private IP addresses,
#                     password assignments, keys and tokens). They use only the
#                     syntax GNU grep -E, ripgrep and RE2 read alike.
# An existing tree is kept (delete DIR to rebuild it).
# Usage: bench/sensitive_tree.sh [DIR]
set -euo pipefail
DIR="${1:-/tmp/trel-sensitive-bench}"
mkdir -p "$DIR"

if [[ ! -d "$DIR/tree" ]]; then
  rm -rf "$DIR/tree.part"
  mkdir -p "$DIR/tree.part"
  for src in /usr/include /usr/share/fpcsrc /usr/lib/python3.11 /usr/share/doc /usr/share/vim \
    /usr/share/perl /usr/share/cmake-3.25 /usr/share/i18n; do
    [[ -d "$src" ]] || continue
    dest="$DIR/tree.part/$(echo "${src#/}" | tr / _)"
    cp -a "$src" "$dest"
  done
  # Hidden files and directories are scanned too.
  mkdir -p "$DIR/tree.part/.hidden/.config"
  printf 'db_password = "s3cr3t-Value"\nhost=192.168.10.20\n' >"$DIR/tree.part/.hidden/.config/.env"
  # CRLF text and Chinese text.
  for i in $(seq 1 200); do
    printf 'line %d: server 10.1.%d.7 ok\r\n密码：abc%d 内部资料不得外传\r\nplain line\r\n' "$i" "$i" "$i"
  done >"$DIR/tree.part/.hidden/crlf.txt"
  chmod -R u+rwX "$DIR/tree.part"
  mv "$DIR/tree.part" "$DIR/tree"
fi

cat >"$DIR/patterns.txt" <<'EOF'
password
passwd
secret_key
private_key
api_key
apikey
access_token
auth_token
client_secret
credentials
confidential
internal use only
do not distribute
proprietary
backdoor
hardcoded
trade secret
not for release
company internal
quen-vardo
trelcorp
vardo-internal
koji-secret
root password
admin password
default password
master key
session key
encryption key
signing key
keystore
truststore
secret token
bearer token
refresh_token
oauth_token
x-api-key
authorization: basic
db_password
db_pass
mysql_pwd
pgpassword
aws_secret_access_key
aws_access_key_id
azure_storage_key
gcp_credentials
service_account
private-key
id_rsa
id_ed25519
\.pem
shadow file
sudoers
nopasswd
setuid root
chmod 777
rm -rf /
curl [|] sh
wget -qO- [|] sh
eval\(base64
base64_decode
exec\(compile
os\.system\(
subprocess\.call\(
shell=True
pickle\.loads
yaml\.load\(
marshal\.loads
insecure
do-not-commit
dont-commit
remove before release
debug backdoor
test account
temporary password
leaked
exploit
rootkit
keylogger
malware
trojan
ransomware
botnet
phishing
cryptominer
xmrig
coinhive
stratum\+tcp
tor hidden service
onion address
darkweb
warez
keygen
serial crack
license crack
cracked
nulled
机密
绝密
秘密
内部资料
内部文件
内部使用
不得外传
商业秘密
密码
口令
私钥
密钥
账号
账户
用户名
身份证
身份证号
手机号
电话号码
银行卡
信用卡
开户行
工资
薪资
合同
报价
客户名单
供应商
招标
投标
审计
财务报表
营业执照
法人
股东
董事会
保密协议
保密等级
涉密
国家秘密
军事
政府内部
领导讲话
会议纪要
未经授权
严禁复制
版权所有
盗版
破解
注册机
外挂
木马
病毒
后门
漏洞利用
提权
挖矿
翻墙
代理服务器
赌博
博彩
色情
毒品
枪支
诈骗
传销
洗钱
黑客
攻击
渗透测试
社工库
数据泄露
撞库
10\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}
192\.168\.[0-9]{1,3}\.[0-9]{1,3}
172\.(1[6-9]|2[0-9]|3[01])\.[0-9]{1,3}\.[0-9]{1,3}
[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd][[:space:]]*[:=][[:space:]]*[^[:space:]]+
passwd[[:space:]]*=[[:space:]]*["'][^"']+["']
AKIA[0-9A-Z]{16}
-----BEGIN ([A-Z]+ )?PRIVATE KEY-----
[a-zA-Z0-9._%+-]+@(example|corp|internal)\.(com|cn|net)
\b1[3-9][0-9]{9}\b
\b[1-9][0-9]{16}[0-9Xx]\b
(api|secret|access)_?key[[:space:]]*[:=]
(token|secret)[[:space:]]*=[[:space:]]*["'][A-Za-z0-9/+=]{16,}["']
https?://[^/[:space:]:@]+:[^/[:space:]:@]+@
ghp_[A-Za-z0-9]{36}
xox[baprs]-[A-Za-z0-9-]{10,}
eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}
jdbc:[a-z]+://[^[:space:]]+
mysql://[^[:space:]]+
(内部|机密)[^[:space:]]{0,10}(文件|资料)
密码[：:][[:space:]]*[^[:space:]]+
(用户名|账号)[：:][^[:space:]]+
127\.0\.0\.1:[0-9]{2,5}
\b[0-9a-f]{40}\b
ssh-rsa AAAA[0-9A-Za-z+/]+
(BEGIN|END) CERTIFICATE
[Ss]ecret[Kk]ey
root:[^:]*:0:0:
sk_live_[0-9a-zA-Z]{24}
AIza[0-9A-Za-z_-]{35}
(ftp|sftp)://[^[:space:]]+
EOF

echo "tree: $(du -sh --apparent-size "$DIR/tree" | cut -f1) in $(find "$DIR/tree" -type f | wc -l) files;" \
  "patterns: $(wc -l <"$DIR/patterns.txt")"
